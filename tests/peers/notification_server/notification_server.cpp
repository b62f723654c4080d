// Stand-in for the desktop's notification service (org.freedesktop.Notifications) on the
// session bus named by DBUS_SESSION_BUS_ADDRESS.
//
//   notification_server <record file> <ready file>
//
// Appends one JSON line per Notify call to the record file: the application name, the summary
// and the body. Touches the ready file once the bus name is owned; runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Parsed once in main; OnBus registers its single interface. In Notify's in-arguments the
// application name is at index 0, the summary at 3 and the body at 4, which are the indexes OnCall
// reads.
constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='org.freedesktop.Notifications'>"
    "    <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "    <method name='Notify'>"
    "      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "    </method>"
    "    <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "    <method name='GetServerInformation'>"
    "      <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "      <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// Set from argv in main before the loop runs; the bus callbacks only read them.
std::string g_record;
std::string g_ready;
// Each Notify reply hands out the current value and then increments it, so the first call gets id
// 1 and the second gets 2.
guint32 g_next_id = 1;

// JSON string text for UTF-8 input.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Every branch completes the invocation exactly once, either with a value or with a D-Bus error.
void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "playnook-tests", "1", "1.2"));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "Notify") {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // "&s" borrows pointers into parameters rather than copying, so they are used before this
    // handler returns.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    // The temporary stream is flushed and closed at the end of this statement, so the record line
    // is on disk before the caller receives its id.
    std::ofstream(g_record, std::ios::app) << "{\"app_name\":" << Quote(app) << ",\"summary\":" << Quote(summary)
                                           << ",\"body\":" << Quote(body) << "}\n";
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
  } else if (name == "CloseNotification") {
    // A null value sends an empty reply, which matches a method with no out-arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Only method calls are handled; property get and set stay null because the interface declares no
// properties.
const GDBusInterfaceVTable kVTable = {OnCall, nullptr, nullptr, {}};

// GDBus calls this before the name is acquired, so the object is already registered by the time a
// client can see the name.
void OnBus(GDBusConnection* connection, const gchar*, gpointer info) {
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                    static_cast<GDBusNodeInfo*>(info)->interfaces[0], &kVTable, nullptr, nullptr,
                                    nullptr);
}

// Tests wait for this file before they send notifications.
void OnName(GDBusConnection*, const gchar*, gpointer) { std::ofstream(g_ready) << "ready"; }

// Quitting the loop lets main return 1.
void OnLost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notification_server <record file> <ready file>\n");
    return 2;
  }
  g_record = argv[1];
  g_ready = argv[2];
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The node info goes to OnBus and the loop goes to OnLost as user data. The owner id is not
  // kept, so the name stays owned until the process ends.
  g_bus_own_name_with_closures(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                               g_cclosure_new(G_CALLBACK(OnBus), info, nullptr),
                               g_cclosure_new(G_CALLBACK(OnName), nullptr, nullptr),
                               g_cclosure_new(G_CALLBACK(OnLost), loop, nullptr));
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  return 1;  // the name was lost or never owned
}
