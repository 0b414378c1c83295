#include "shell/shell.h"
#include "shell/shell_gtk.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "database/ids.h"
#include "platform/paths.h"
#include "records/json.h"
#include "shell/assets.h"
#include "shell/bridge_message.h"
#include "shell/bridge_script.h"
#include "shell/delivery_queue.h"
#include "shell/page_call.h"
#include "shell/permissions.h"
#include "shell/uri_list.h"

namespace quorvane {

namespace {

constexpr const char* kScheme = "quorvane";
constexpr std::string_view kAppOrigin = "quorvane://app/";
constexpr const char* kAutomationFolderEnv = "QUORVANE_AUTOMATION_FOLDER";
constexpr const char* kInspectorServerVariable = "WEBKIT_INSPECTOR_SERVER";
constexpr const char* kInspectorHttpServerVariable = "WEBKIT_INSPECTOR_HTTP_SERVER";
constexpr const char* kStartupFailedTitle = "Quorvane 无法启动";
constexpr const char* kCloseLabel = "关闭";
// How long an ending program waits for the bus to confirm that its name is free: a bus that does
// not answer at once must not hold up the end.
constexpr int kReleaseNameTimeoutMs = 250;

void write_line_to_stderr(const std::string& line) {
  if (line.empty()) return;
  const std::string text = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).substr(0, kAppOrigin.size()) == kAppOrigin;
}

// A drag over the web view, from its first motion to its drop or leave.
struct DragState {
  bool active = false;
  bool entered = false;
  bool dropping = false;
  guint leaveSource = 0;
  double x = 0, y = 0;
};

}  // namespace

class ShellApp {
 public:
  ShellBuilder builder;
  AppContext context;
  ShellOptions options;
  std::string token;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  SharedAppState state;
  std::shared_ptr<DeliveryQueue> outbox;
  DragState drag;
  // Counts the page loads: an answer to a call of an earlier page is not handed to a later one,
  // whose call numbers start again at 1.
  std::uint64_t page = 0;
  // The batch of deliveries the page has been given and not yet run (0: none), and the last one's number.
  std::uint64_t batchInFlight = 0;
  std::uint64_t batchSerial = 0;
  guint batchOverdue = 0;  // the timer after which the next batch goes anyway
  // Set while a start-up failure is shown: closing the window then still ends the start with 101.
  bool startupFailed = false;
  // The registration that holds the program's name on the session bus; null without one.
  GApplication* busApp = nullptr;
};

namespace {

// A string variant of `text`, ill-formed sequences replaced; a valid text is copied once only
// (an answer can be megabytes).
GVariant* utf8_string_variant(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return g_variant_new_string(text.c_str());
  }
  return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

GVariant* delivery_variant(const PageDelivery& d) {
  const char* kind = d.kind == PageDelivery::Kind::answer ? "answer"
                     : d.kind == PageDelivery::Kind::event ? "event"
                                                           : "dragDrop";
  GVariantBuilder item;
  g_variant_builder_init(&item, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&item, "{sv}", "kind", g_variant_new_string(kind));
  g_variant_builder_add(&item, "{sv}", "id", g_variant_new_double(static_cast<double>(d.callId)));
  g_variant_builder_add(&item, "{sv}", "name", utf8_string_variant(d.name));
  // Call arguments are strings, numbers and dictionaries only: ok travels as 1 or 0.
  g_variant_builder_add(&item, "{sv}", "ok", g_variant_new_double(d.ok ? 1 : 0));
  g_variant_builder_add(&item, "{sv}", "text", utf8_string_variant(d.text));
  return g_variant_builder_end(&item);
}

void drain_outbox(ShellApp& app);

// Sends what waits once the batch in flight has run, or will never report it: a document or web
// process that went away, or no word within the time-out, must not hold back every later answer.
void end_batch_in_flight(ShellApp& app) {
  app.batchInFlight = 0;
  if (app.batchOverdue != 0) {
    g_source_remove(app.batchOverdue);
    app.batchOverdue = 0;
  }
  drain_outbox(app);
}

gboolean on_batch_overdue(gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  app->batchOverdue = 0;
  end_batch_in_flight(*app);
  return G_SOURCE_REMOVE;
}

// The answer of the web process that it has run one batch.
struct BatchCall {
  ShellApp* app;
  std::uint64_t serial;
};

void on_batch_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<BatchCall*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value != nullptr) g_object_unref(value);
  if (err != nullptr) g_error_free(err);
  ShellApp& app = *call->app;
  const std::uint64_t serial = call->serial;
  delete call;
  if (app.batchInFlight != serial) return;
  end_batch_in_flight(app);
}

// Hands everything waiting to the bridge in one call, as data, never as part of the call's source.
// One batch at a time: while the page runs one, later deliveries wait in the queue, where waiting
// progress collapses, so a busy page is never sent more than it can take.
void drain_outbox(ShellApp& app) {
  if (app.batchInFlight != 0) return;  // its completion drains again
  GVariantBuilder batch;
  g_variant_builder_init(&batch, G_VARIANT_TYPE("a{sv}"));
  std::size_t count = 0;
  for (const PageDelivery& d : app.outbox->take_all()) {
    if (d.kind == PageDelivery::Kind::answer && d.page != app.page) continue;
    g_variant_builder_add(&batch, "{sv}", std::to_string(count).c_str(), delivery_variant(d));
    ++count;
  }
  if (count == 0) {
    g_variant_builder_clear(&batch);
    return;
  }
  g_variant_builder_add(&batch, "{sv}", "count", g_variant_new_double(static_cast<double>(count)));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_builder_end(&batch));
  app.batchInFlight = ++app.batchSerial;
  app.batchOverdue = g_timeout_add_seconds(5, on_batch_overdue, &app);
  call_page_function(app.view, bridge_delivery_body(), g_variant_builder_end(&args), on_batch_delivered,
                     new BatchCall{&app, app.batchInFlight});
}

gboolean on_outbox_wake(gpointer data) {
  drain_outbox(*static_cast<ShellApp*>(data));
  return G_SOURCE_REMOVE;
}

// A responder that posts its one answer to the outbox; later calls are ignored.
Responder make_responder(ShellApp& app, std::uint64_t call_id) {
  auto outbox = app.outbox;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t page = app.page;
  return [outbox, answered, call_id, page](CommandReply reply) {
    if (answered->exchange(true)) return;
    outbox->post(PageDelivery{PageDelivery::Kind::answer, call_id, reply.ok, {}, std::move(reply.body), page});
  };
}

// ---- the folder picker ----

struct PickerCall {
  Responder respond;
};

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<PickerCall*>(data);
  std::optional<std::string> path;
  bool valid = true;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
      valid = g_utf8_validate(path->data(), static_cast<gssize>(path->size()), nullptr);
    }
  }
  if (valid) {
    call->respond(CommandReply{true, folder_answer_json(path)});
  } else {
    call->respond(CommandReply{false, "the chosen folder's path is not valid UTF-8"});
  }
  delete call;
  g_object_unref(dialog);
}

void open_folder_picker(ShellApp& app, std::string_view args_json, Responder respond) {
  if (app.options.automation) {
    // Native dialogs cannot be driven by WebDriver: under automation the picker's answer may be given.
    if (const char* folder = std::getenv(kAutomationFolderEnv)) {
      std::optional<std::string> path;
      if (*folder != '\0') path = folder;
      respond(CommandReply{true, folder_answer_json(path)});
      return;
    }
  }
  const FolderPickerOptions options = decode_folder_picker_options(args_json);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, GTK_WINDOW(app.window),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), new PickerCall{std::move(respond)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- calls from the page ----

void run_shell_command(ShellApp& app, const BridgeCall& call, Responder respond) {
  const std::string& key = call.command;
  if (key == "plugin:dialog|open" && app.builder.dialogPlugin) {
    open_folder_picker(app, call.argsJson, std::move(respond));
  } else if (key == "plugin:app|name") {
    respond(CommandReply{true, to_json(append_json_string, app.context.identity.productName)});
  } else if (key == "plugin:app|version") {
    respond(CommandReply{true, to_json(append_json_string, app.context.identity.version)});
  } else if (key == "plugin:app|identifier") {
    respond(CommandReply{true, to_json(append_json_string, app.context.identity.identifier)});
  } else {
    respond(CommandReply{false, "Command " + key + " not found"});
  }
}

void handle_call(ShellApp& app, const BridgeCall& call) {
  Responder respond = make_responder(app, call.id);
  try {
    if (is_shell_command(call.command)) {
      Status allowed = check_shell_command(app.context.allowedCommands, call.command, app.context.windows.front().label,
                                           ContentKind::local);
      if (!allowed.ok()) {
        respond(CommandReply{false, allowed.message()});
        return;
      }
      run_shell_command(app, call, respond);
      return;
    }
    app.builder.commands(app, call.command, call.argsJson, respond);
  } catch (const std::exception& e) {
    respond(CommandReply{false, e.what()});
  } catch (...) {
    respond(CommandReply{false, "command failed unexpectedly"});
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  // The answer travels with the other deliveries, in order; the message itself is only acknowledged.
  JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, ack);
  g_object_unref(ack);

  // Only our embedded page in the main window's top frame may call.
  if (!is_app_uri(webkit_web_view_get_uri(app->view)) || !jsc_value_is_string(value)) return TRUE;
  gchar* text = jsc_value_to_string(value);
  Result<BridgeCall> call = decode_bridge_message(text, app->token);
  g_free(text);
  if (call.ok()) handle_call(*app, call.value());
  return TRUE;
}

// ---- navigation, new windows, dialogs ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (is_app_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* app = static_cast<ShellApp*>(data);
  ++app->page;
  end_batch_in_flight(*app);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  end_batch_in_flight(*static_cast<ShellApp*>(data));
}

// ---- the asset scheme ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  const EmbeddedAsset* asset = nullptr;
  if (is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = resolve_asset(app->context.assets, path != nullptr ? path : "/");
  }
  if (asset == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  const std::string type(content_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The page sees the type in its response headers too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (type.starts_with("text/html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- drag and drop, taken from WebKit so it never opens a dropped file ----

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, nullptr) == uri_list_atom();
}

void post_drag(ShellApp& app, DragDropKind kind, const std::vector<std::string>& paths, double x, double y) {
  app.outbox->post(PageDelivery{PageDelivery::Kind::dragDrop, 0, true, {}, drag_drop_event_json(kind, paths, x, y)});
}

void cancel_pending_leave(ShellApp& app) {
  if (app.drag.leaveSource != 0) {
    g_source_remove(app.drag.leaveSource);
    app.drag.leaveSource = 0;
  }
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  if (!offers_uri_list(widget, context)) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  cancel_pending_leave(*app);
  app->drag.x = x;
  app->drag.y = y;
  if (!app->drag.active) {
    app->drag = DragState{};
    app->drag.active = true;
    app->drag.x = x;
    app->drag.y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (app->drag.entered) {
    post_drag(*app, DragDropKind::over, {}, x, y);
  }
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  gdk_drag_status(context, (offered & GDK_ACTION_COPY) != 0 ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context),
                  time);
  return TRUE;
}

gboolean emit_leave(gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  app->drag.leaveSource = 0;
  const bool entered = app->drag.entered;
  app->drag = DragState{};
  if (entered) post_drag(*app, DragDropKind::leave, {}, 0, 0);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // A drop is preceded by a leave: report the leave only if no drop follows.
  if (app->drag.active && !app->drag.dropping && app->drag.leaveSource == 0) {
    app->drag.leaveSource = g_idle_add(emit_leave, app);
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  cancel_pending_leave(*app);
  if (!offers_uri_list(widget, context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    app->drag = DragState{};
    return TRUE;
  }
  app->drag.active = true;
  app->drag.dropping = true;
  app->drag.x = x;
  app->drag.y = y;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const gint length = gtk_selection_data_get_length(selection);
  if (length > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
    paths = uri_list_to_paths(std::string_view(bytes, static_cast<std::size_t>(length)));
  }
  if (app->drag.dropping) {
    post_drag(*app, DragDropKind::drop, paths, app->drag.x, app->drag.y);
    gtk_drag_finish(context, TRUE, FALSE, time);
    app->drag = DragState{};
  } else if (app->drag.active && !app->drag.entered) {
    app->drag.entered = true;
    post_drag(*app, DragDropKind::enter, paths, app->drag.x, app->drag.y);
  }
}

void install_drag_drop(ShellApp& app) {
  GtkWidget* widget = GTK_WIDGET(app.view);
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(widget, static_cast<GtkDestDefaults>(0), kTargets, 1,
                    static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_drag_motion), &app);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_drag_leave), &app);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drag_drop), &app);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), &app);
}

// ---- automation ----

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ShellApp*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context.identity.productName.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(app->context.identity.versionMajor),
                                      static_cast<guint64>(app->context.identity.versionMinor),
                                      static_cast<guint64>(app->context.identity.versionPatch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

// ---- the end ----

// Gives up the program's name on the session bus, so that a start from now on becomes the program
// itself instead of asking this ending one, whose loop no longer runs, for a window.
void release_bus_name(ShellApp& app) {
  if (app.busApp == nullptr) return;
  GDBusConnection* bus = g_application_get_dbus_connection(app.busApp);
  const char* name = g_application_get_application_id(app.busApp);
  if (bus == nullptr || name == nullptr) return;
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kReleaseNameTimeoutMs,
                                                 nullptr, nullptr);
  if (answer != nullptr) g_variant_unref(answer);
}

// The normal end: the window leaves the screen and the name the bus at once, then the hook has its
// moment, then the process ends.
[[noreturn]] void end_program(ShellApp& app) {
  if (app.window != nullptr) gtk_widget_hide(app.window);  // a destroyed one is hidden already
  // Synced, not only flushed: the display has taken the window away before the hook starts.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  release_bus_name(app);
  if (app.builder.beforeExit) app.builder.beforeExit(app);
  ::_exit(0);
}

void on_mount_pre_unmount(GVolumeMonitor*, GMount* mount, gpointer data) {
  GFile* root = g_mount_get_root(mount);
  gchar* path = root != nullptr ? g_file_get_path(root) : nullptr;
  if (path != nullptr) shell_announce_pre_unmount(*static_cast<ShellApp*>(data), path);
  g_free(path);
  if (root != nullptr) g_object_unref(root);
}

void listen_for_unmounts(ShellApp& app) {
  // The monitor is kept for the life of the process, with the handler on it.
  g_signal_connect(g_volume_monitor_get(), "mount-pre-unmount", G_CALLBACK(on_mount_pre_unmount), &app);
}

// ---- the window ----

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  if (app->startupFailed) shell_exit(101, "");
  end_program(*app);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  gtk_widget_destroy(app->window);
}

void set_window_icon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}

void create_web_context(ShellApp& app) {
  // Nothing of the page is kept by the web engine between runs: the page's state lives in the store.
  app.webContext = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(app.webContext, kScheme, on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.webContext);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (app.options.automation) {
    webkit_web_context_set_automation_allowed(app.webContext, TRUE);
    g_signal_connect(app.webContext, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
}

void create_window(ShellApp& app, const WindowConfig& config) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::quorvane", G_CALLBACK(on_script_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  const std::string source = bridge_script(app.token);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.webContext,
                                          "user-content-manager", content, "is-controlled-by-automation",
                                          app.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  const GdkRGBA background{config.backgroundColor.red / 255.0, config.backgroundColor.green / 255.0,
                           config.backgroundColor.blue / 255.0, config.backgroundColor.alpha / 255.0};
  webkit_web_view_set_background_color(app.view, &background);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(app.view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(app.view, "script-dialog", G_CALLBACK(on_script_dialog), &app);
  g_signal_connect(app.view, "close", G_CALLBACK(on_view_close), &app);
  g_signal_connect(app.view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(app.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
  if (config.dragDropEnabled) install_drag_drop(app);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(app.window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.minWidth;
  hints.min_height = config.minHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  set_window_icon(window, app.context.windowIcon);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "destroy", G_CALLBACK(on_window_destroy), &app);
  gtk_widget_show_all(app.window);
  webkit_web_view_load_uri(app.view, (std::string(kAppOrigin) + config.url).c_str());
}

// Ends a start that failed once the display was up: the line on standard error and, outside
// automation, in a modal dialog (showing `shown` when given) that the user closes; then 101.
[[noreturn]] void fail_after_display(ShellApp& app, const std::string& line, const std::string& shown) {
  write_line_to_stderr(line);
  // Tests and the driver must see the exit at once; a user started from the desktop has no
  // terminal and must be told.
  if (!app.options.automation) {
    app.startupFailed = true;
    GtkWidget* dialog = new_startup_failure_dialog(app.window != nullptr ? GTK_WINDOW(app.window) : nullptr,
                                                   shown.empty() ? line : shown);
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  ::_exit(101);
}

// The loop's ready event: the configured window first, then the setup hook, before any page call.
gboolean on_ready(gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  create_web_context(*app);
  for (const WindowConfig& config : app->context.windows) {
    if (config.create) create_window(*app, config);
  }
  if (app->window == nullptr) {
    fail_after_display(*app, "Failed to setup app: the configuration has no window to create", "");
  }
  if (app->builder.setup) {
    Status status = app->builder.setup(*app);
    if (!status.ok()) {
      fail_after_display(*app, "Failed to setup app: error encountered during setup hook: " + status.message(),
                         status.message());
    }
  }
  listen_for_unmounts(*app);
  return G_SOURCE_REMOVE;
}

// ---- one program per data folder ----

// The data folder this start will use, made when missing and then resolved, so that every path
// to one folder gives one text, the first start's as every later one's; empty when it cannot be
// had (the setup hook then says why).
std::string data_folder_text() {
  Result<std::string> dir = app_data_dir();
  if (!dir.ok() || !make_private_folders(*dir).ok()) return {};
  Result<std::string> resolved = canonical_path(*dir);
  return resolved.ok() ? *resolved : std::string();
}

// The name under which the program of one data folder is known on the session bus: the
// identifier itself for the usual folder of the user's own home, with a mark of the resolved
// folder for any other (one reached through another HOME included), so that programs on
// different data folders run side by side. Empty without a data folder.
std::string bus_application_id(const std::string& identifier) {
  const std::string folder = data_folder_text();
  if (folder.empty()) return {};
  if (is_own_usual_app_data_dir(folder)) return identifier;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: a stable mark, not a secret
  for (unsigned char c : folder) hash = (hash ^ c) * 1099511628211ull;
  static const char kHex[] = "0123456789abcdef";
  std::string mark = "f";
  for (int shift = 60; shift >= 0; shift -= 4) mark += kHex[(hash >> shift) & 0xF];
  return identifier + "." + mark;
}

void on_bus_activate(GApplication*, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  if (app->window != nullptr) gtk_window_present(GTK_WINDOW(app->window));
}

// Registers this start on the session bus. When the program of this data folder already runs,
// asks it to present its window and ends this process with 0, before anything of the store is
// touched. Without a bus, or without a data folder, the start goes on: the locks of the setup
// hook are the backstop.
void become_the_only_program(ShellApp& app) {
  const std::string id = bus_application_id(app.context.identity.identifier);
  if (id.empty() || !g_application_id_is_valid(id.c_str())) return;
  GtkApplication* bus_app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(bus_app), nullptr, &err)) {
    g_clear_error(&err);
    return;
  }
  if (!g_application_get_is_remote(G_APPLICATION(bus_app))) {
    // Kept for the life of the process: it holds the name on the bus until the end gives it up.
    g_signal_connect(bus_app, "activate", G_CALLBACK(on_bus_activate), &app);
    app.busApp = G_APPLICATION(bus_app);
    return;
  }
  g_application_activate(G_APPLICATION(bus_app));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(bus_app))) {
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  shell_exit(0, "");
}

}  // namespace

GtkWidget* new_startup_failure_dialog(GtkWindow* parent, const std::string& text) {
  // The button is labelled here: a stock one would speak the desktop's language, not the program's.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", kStartupFailedTitle);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kCloseLabel, GTK_RESPONSE_CLOSE);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kStartupFailedTitle);
  return dialog;
}

void shell_exit(int code, const std::string& line) {
  write_line_to_stderr(line);
  ::_exit(code);
}

void shell_announce_pre_unmount(ShellApp& app, const std::string& mount_path) {
  if (app.builder.beforeUnmount) app.builder.beforeUnmount(app, mount_path);
}

Result<std::string> shell_app_data_dir(ShellApp&) { return app_data_dir(); }

bool shell_manage_state(ShellApp& app, SharedAppState state) {
  if (app.state) return false;
  app.state = std::move(state);
  return true;
}

SharedAppState shell_managed_state(ShellApp& app) { return app.state; }

GtkWindow* shell_main_window(ShellApp& app) { return GTK_WINDOW(app.window); }

WebKitWebView* shell_web_view(ShellApp& app) { return app.view; }

AppHandle shell_app_handle(ShellApp& app) {
  auto outbox = app.outbox;
  return AppHandle{[outbox](const std::string& event, const std::string& payload) {
    outbox->post(PageDelivery{PageDelivery::Kind::event, 0, true, event, payload});
  }};
}

Status run_shell(ShellBuilder builder, AppContext context, ShellOptions options) {
  // These variables make the web engine open a loopback server through which any local process
  // could drive the page and so reach the commands. Only automation mode keeps the one WebDriver
  // talks to; the HTTP inspector is never needed. Cleared before the engine starts, while this is
  // the only thread.
  g_unsetenv(kInspectorHttpServerVariable);
  if (!options.automation) g_unsetenv(kInspectorServerVariable);
  int argc = 1;
  char program[] = "quorvane";
  char* argv_storage[] = {program, nullptr};
  char** argv = argv_storage;
  g_set_prgname(context.identity.packageName.c_str());
  g_set_application_name(context.identity.productName.c_str());
  GError* err = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &err)) {
    std::string reason;
    if (err != nullptr) {
      reason = err->message;
      g_error_free(err);
    } else {
      const char* display = gdk_get_display_arg_name();
      reason = std::string("cannot open display: ") + (display != nullptr ? display : "");
    }
    return error(reason);
  }
  if (context.windows.empty()) return error("the configuration has no window");

  // Lives until the process ends; nothing of it is torn down.
  auto* app = new ShellApp();
  app->builder = std::move(builder);
  app->context = std::move(context);
  app->options = options;
  app->token = new_id();
  // Default priority, above the redraws: an animating page must not hold back answers and progress.
  app->outbox = std::make_shared<DeliveryQueue>(
      [app] { g_idle_add_full(G_PRIORITY_DEFAULT, on_outbox_wake, app, nullptr); });
  // Tests run many programs at once, each on a data folder of its own: the lock alone serves them.
  if (!options.automation) become_the_only_program(*app);
  g_idle_add(on_ready, app);
  gtk_main();
  end_program(*app);
}

}  // namespace quorvane
