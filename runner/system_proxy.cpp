/*
 * Copies the GNOME proxy settings into a text file, writes a manual loopback proxy over them, and
 * later replays the file to undo that. Enable and Restore share the file format, one "name value"
 * line per setting, and the file's existence is the mark that the user's settings are still
 * waiting to be put back. Child opens the per-kind schemas for both directions.
 */
#include "runner/system_proxy.h"

#include <gio/gio.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorvex::runner {

namespace {

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kKinds[] = {"http", "https", "socks"};

GSettings* Child(const char* kind) { return g_settings_new((std::string(kProxy) + "." + kind).c_str()); }

}  // namespace

bool SystemProxy::Available() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // Looked up first because g_settings_new aborts the process when a schema is not installed.
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kProxy, TRUE) : nullptr;
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

bool SystemProxy::Enable(int port) {
  if (!Available() || port <= 0) return false;
  std::error_code ec;
  if (!std::filesystem::exists(saved_, ec)) {
    // One line per setting, as GVariant text, in the order Restore reads.
    std::ostringstream out;
    GSettings* root = g_settings_new(kProxy);
    for (const char* key : {"mode", "ignore-hosts"}) {
      GVariant* v = g_settings_get_value(root, key);
      // TRUE adds type annotations, so an empty list prints as "@as []" and can be parsed back
      // without naming its type.
      gchar* text = g_variant_print(v, TRUE);
      out << key << " " << text << "\n";
      g_free(text);
      g_variant_unref(v);
    }
    g_object_unref(root);
    for (const char* kind : kKinds) {
      GSettings* s = Child(kind);
      for (const char* key : {"host", "port"}) {
        GVariant* v = g_settings_get_value(s, key);
        gchar* text = g_variant_print(v, TRUE);
        out << kind << "." << key << " " << text << "\n";
        g_free(text);
        g_variant_unref(v);
      }
      g_object_unref(s);
    }
    std::filesystem::create_directories(saved_.parent_path(), ec);
    std::ofstream(saved_, std::ios::trunc) << out.str();
  }
  GSettings* root = g_settings_new(kProxy);
  // Holds back the writes to root until g_settings_apply, so the mode turns manual only after the
  // hosts and ports are written.
  g_settings_delay(root);
  for (const char* kind : kKinds) {
    GSettings* s = Child(kind);
    g_settings_set_string(s, "host", "127.0.0.1");
    g_settings_set_int(s, "port", port);
    g_object_unref(s);
  }
  const gchar* local[] = {"localhost", "127.0.0.0/8", "::1", nullptr};
  g_settings_set_strv(root, "ignore-hosts", local);
  g_settings_set_string(root, "mode", "manual");
  g_settings_apply(root);
  g_object_unref(root);
  // Waits until the queued writes have reached the settings backend.
  g_settings_sync();
  on_ = true;
  return true;
}

void SystemProxy::Restore() {
  std::ifstream in(saved_);
  if (!in) {
    on_ = false;
    return;
  }
  if (Available()) {
    std::string line;
    while (std::getline(in, line)) {
      // Only the first space separates; the value may hold more, as in "ignore-hosts @as []".
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string name = line.substr(0, space);
      GVariant* v = g_variant_parse(nullptr, line.c_str() + space + 1, nullptr, nullptr, nullptr);
      if (!v) continue;
      auto dot = name.find('.');
      // "mode" has no dot and belongs to the root schema; "http.port" opens the http child and
      // sets its key "port".
      GSettings* s = dot == std::string::npos ? g_settings_new(kProxy) : Child(name.substr(0, dot).c_str());
      std::string key = dot == std::string::npos ? name : name.substr(dot + 1);
      g_settings_set_value(s, key.c_str(), v);  // takes the floating reference
      g_object_unref(s);
    }
    g_settings_sync();
  }
  in.close();
  std::error_code ec;
  // With the file gone, the next Enable takes a fresh copy.
  std::filesystem::remove(saved_, ec);
  on_ = false;
}

}  // namespace quorvex::runner
