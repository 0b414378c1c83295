// Calls into the page under a virtual display: the page gets the arguments, and they are released
// once the call is made (the engine keeps no reference to them).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "shell/page_call.h"

// Under the leak checker: the engine, the font library and the session bus keep a few objects for
// the life of the process, which this test program shares with them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace quorvane {
namespace {

// The arguments' bytes, copied into a buffer of their own that reports when it is freed.
struct TrackedBytes {
  gpointer bytes;
  bool* released;
};

void release_tracked(gpointer data) {
  auto* tracked = static_cast<TrackedBytes*>(data);
  *tracked->released = true;
  g_free(tracked->bytes);
  delete tracked;
}

// A floating {"text": text} dictionary whose bytes set `released` when they are freed.
GVariant* tracked_arguments(const std::string& text, bool* released) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(text.c_str()));
  GVariant* tree = g_variant_ref_sink(g_variant_builder_end(&builder));
  const gsize size = g_variant_get_size(tree);
  auto* tracked = new TrackedBytes{g_memdup2(g_variant_get_data(tree), size), released};
  g_variant_unref(tree);
  return g_variant_new_from_data(G_VARIANT_TYPE("a{sv}"), tracked->bytes, size, TRUE, release_tracked, tracked);
}

gboolean set_flag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Runs the main loop until `done` holds; false after `seconds`.
template <typename Done>
bool iterate_until(Done done, guint seconds) {
  bool expired = false;
  const guint timer = g_timeout_add_seconds(seconds, set_flag, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

struct CallResult {
  bool finished = false;
  std::string value;
};

void on_finished(GObject* view, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<CallResult*>(data);
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    gchar* text = jsc_value_to_string(value);
    out->value = text;
    g_free(text);
    g_object_unref(value);
  }
  out->finished = true;
}

class PageCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  }
  void TearDown() override {
    if (view_ != nullptr) g_object_unref(view_);
  }
  void load_page() {
    bool loaded = false;
    const gulong handler = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                                              if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                                            }),
                                            &loaded);
    webkit_web_view_load_html(view_, "<!doctype html><title>page</title>", "about:blank");
    ASSERT_TRUE(iterate_until([&] { return loaded; }, 60)) << "the page did not load";
    g_signal_handler_disconnect(view_, handler);
  }

  WebKitWebView* view_ = nullptr;
};

TEST_F(PageCall, ThePageGetsTheArgumentsWhichAreReleasedOnceTheCallIsMade) {
  ASSERT_NO_FATAL_FAILURE(load_page());
  // Large enough that keeping it would show: an answer of a whole file list is megabytes.
  const std::string text(1 << 20, 'x');
  bool released = false;
  CallResult result;
  call_page_function(view_, "return text.length + ':' + text.slice(0, 3);", tracked_arguments(text, &released),
                     on_finished, &result);
  EXPECT_TRUE(released) << "the call kept its arguments";
  ASSERT_TRUE(iterate_until([&] { return result.finished; }, 60)) << "the page did not answer";
  EXPECT_EQ(result.value, std::to_string(text.size()) + ":xxx");
}

TEST_F(PageCall, ArgumentsTheCallerStillHoldsStayItsOwn) {
  // Before any page too: whether the engine runs the call or not, it takes nothing of the caller's.
  for (const bool with_page : {false, true}) {
    SCOPED_TRACE(with_page ? "with a page" : "before any page");
    if (with_page) {
      ASSERT_NO_FATAL_FAILURE(load_page());
    }
    bool released = false;
    GVariant* held = g_variant_ref_sink(tracked_arguments("kept", &released));
    call_page_function(view_, "return text;", held);
    EXPECT_FALSE(released) << "the call released the caller's reference";
    EXPECT_STREQ(g_variant_get_type_string(held), "a{sv}");
    g_variant_unref(held);
    EXPECT_TRUE(released) << "the call kept a reference of its own";
  }
}

}  // namespace
}  // namespace quorvane
