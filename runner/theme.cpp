/*
 * Reads the desktop's interface settings, reduces them to one dark flag, and passes that flag on
 * to GTK and a callback. FollowDesktopTheme fills a single static Follower and applies it once;
 * after that the "changed" signal runs Apply again for a change of any key in the schema.
 */
#include "runner/theme.h"

#include <gtk/gtk.h>

#include <cstring>
#include <string>

namespace quorvex::runner {

namespace {

constexpr const char* kInterface = "org.gnome.desktop.interface";

struct Follower {
  GSettings* settings = nullptr;
  bool has_scheme = false;
  std::function<void(bool)> on_change;
  // -1 equals neither 0 nor 1, so the first Apply goes through.
  int last = -1;
};

// GNOME's colour-scheme key where the desktop has it; older desktops only
// name a dark GTK theme.
bool Dark(Follower& f) {
  if (!f.settings) return false;
  if (f.has_scheme) {
    gchar* scheme = g_settings_get_string(f.settings, "color-scheme");
    bool dark = scheme && std::strcmp(scheme, "prefer-dark") == 0;
    g_free(scheme);
    // Any other scheme still falls through to the theme name, so "Adwaita-dark" counts as dark.
    if (dark) return true;
  }
  gchar* theme = g_settings_get_string(f.settings, "gtk-theme");
  std::string name = theme ? theme : "";
  g_free(theme);
  return name.size() >= 5 && (name.ends_with("-dark") || name.ends_with("-Dark"));
}

void Apply(Follower& f) {
  bool dark = Dark(f);
  // Unrelated keys such as fonts also raise "changed"; without this they would call on_change
  // again.
  if (static_cast<int>(dark) == f.last) return;
  f.last = dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  f.on_change(dark);
}

}  // namespace

void FollowDesktopTheme(std::function<void(bool dark)> on_change) {
  static Follower f;  // lives as long as the window
  f.on_change = std::move(on_change);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kInterface, TRUE) : nullptr;
  if (schema) {
    // Reading a key the schema lacks aborts the process, so Dark asks for color-scheme only when
    // this is true.
    f.has_scheme = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    f.settings = g_settings_new(kInterface);
    g_signal_connect(f.settings, "changed", G_CALLBACK(+[](GSettings*, gchar*, gpointer) { Apply(f); }), nullptr);
  }
  Apply(f);
}

}  // namespace quorvex::runner
