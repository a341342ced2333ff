/*
 * Builds a GTK menu behind an app indicator and turns its signals into calls of the TrayActions
 * functions. CreateTray stores the actions in a global that the signal handlers read, and
 * TraySetSystemProxy later moves the check mark without calling back. Without QUORVEX_TRAY both
 * functions are empty.
 */
#include "runner/tray.h"

#ifdef QUORVEX_TRAY
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace quorvex::runner {

#ifdef QUORVEX_TRAY
namespace {

// The menu items hold pointers to members of this object, so it has to outlive the menu.
TrayActions g_actions;
GtkWidget* g_proxy_item = nullptr;
// True while TraySetSystemProxy moves the check mark, so the handler can tell that from a click.
bool g_updating = false;

// Only the pointer is kept, so the function behind action must stay alive and be set by the time
// the item is clicked.
GtkWidget* Item(GtkWidget* menu, const char* label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) {
                     (*static_cast<std::function<void()>*>(f))();
                   }),
                   action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

void CreateTray(const std::string& icon_dir, TrayActions actions) {
  g_actions = std::move(actions);
  AppIndicator* indicator =
      app_indicator_new_with_path("quorvex", "quorvex", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_title(indicator, "Quorvex");
  GtkWidget* menu = gtk_menu_new();
  Item(menu, "Show Quorvex", &g_actions.show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GSList* group = nullptr;
  for (const char* mode : {"rule", "global", "direct"}) {
    static const char* labels[] = {"Rule mode", "Global mode", "Direct mode"};
    const char* label = labels[mode[0] == 'r' ? 0 : mode[0] == 'g' ? 1 : 2];
    // The null group of the first pass starts a new radio group, in which GTK makes the first
    // item, "Rule mode", active. The handler is connected afterwards, so building the menu reports
    // no mode.
    GtkWidget* item = gtk_radio_menu_item_new_with_label(group, label);
    group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
    // The pointer refers to a string literal, so it stays valid without a copy.
    g_object_set_data(G_OBJECT(item), "mode", const_cast<char*>(mode));
    g_signal_connect(item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* i, gpointer) {
                       // One switch toggles two items, the one going off and the one coming on;
                       // only the latter reports its mode.
                       if (gtk_check_menu_item_get_active(i))
                         g_actions.mode(static_cast<const char*>(g_object_get_data(G_OBJECT(i), "mode")));
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // Without this action g_proxy_item stays null and TraySetSystemProxy returns early.
  if (g_actions.system_proxy) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    g_proxy_item = gtk_check_menu_item_new_with_label("System proxy");
    g_signal_connect(g_proxy_item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* i, gpointer) {
                       if (!g_updating) g_actions.system_proxy(gtk_check_menu_item_get_active(i));
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), g_proxy_item);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  Item(menu, "Quit", &g_actions.quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void TraySetSystemProxy(bool on) {
  if (!g_proxy_item) return;
  // set_active emits "toggled" before it returns, so the flag covers exactly that call. Without
  // it, a change made elsewhere would be requested a second time.
  g_updating = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(g_proxy_item), on);
  g_updating = false;
}

#else

void CreateTray(const std::string&, TrayActions) {}
void TraySetSystemProxy(bool) {}

#endif

}  // namespace quorvex::runner
