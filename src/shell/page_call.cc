/*
 * Runs a page function through the engine, holding the argument dictionary only for the duration
 * of the call.
 */
#include "shell/page_call.h"

namespace quorvane {

void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments, GAsyncReadyCallback done,
                        gpointer data) {
  // Sinks a floating reference, so the unref below releases the dictionary.
  GVariant* owned = g_variant_ref_sink(arguments);
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()), owned, nullptr,
                                                 nullptr, nullptr, done, data);
  g_variant_unref(owned);
}

}  // namespace quorvane
