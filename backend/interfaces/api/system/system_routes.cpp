/*
 * Serves the local maintenance endpoints under "/system": a snapshot for feedback reports, the
 * state of the optional extensions, and their installation as an event stream. Each handler calls
 * assert_localhost() before anything else, then gathers inputs from the settings, the container or
 * the query and leaves the real work to the application layer.
 */
#include "interfaces/api/system/system_routes.h"

#include <nlohmann/json.hpp>

#include "application/system/feedback_snapshot.h"
#include "application/system/local_extensions.h"
#include "common/schema/schema.h"
#include "common/time/timestamps.h"
#include "interfaces/container/app_container.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

// Compares the peer address as exact text: IPv4 loopback, IPv6 loopback, and the IPv4 one as a
// dual-stack socket reports it. An unknown, empty address is refused too.
void assert_localhost(const http::Request& request) {
  const std::string& client = request.remote_addr;
  if (client.empty()) throw http::HttpError(403, "Forbidden");
  if (client != "127.0.0.1" && client != "::1" && client != "::ffff:127.0.0.1") {
    throw http::HttpError(403, kOnlyLocalhost);
  }
}

// The local embedder is always part of the program; a vector index only
// once a store kind is.
application::BuiltInExtensions built_in_extensions() {
  return application::BuiltInExtensions{
      .local_embedder = true, .local_vector_index = get_container()->has_vector_store_kind()};
}

}  // namespace

http::RouteGroup build_system_routes(const AppContext& context) {
  http::RouteGroup group("/system");
  // Copied out of the context so that the snapshot handler holds its own values and does not
  // depend on the context's lifetime.
  const double startup_time = context.startup_time;
  const std::string configured_log_file = context.configured_log_file;
  const std::string log_file_in_use = context.log_file;

  group
      .get("/feedback-log-snapshot",
           [startup_time, configured_log_file, log_file_in_use](http::Request& request) {
             assert_localhost(request);
             application::FeedbackInputs inputs;
             inputs.release = std::string(APP_RELEASE_VERSION);
             inputs.build_id = std::string(BACKEND_BUILD_ID);
             inputs.uptime_seconds = timestamps::epoch_seconds() - startup_time;
             // Read again at each request. Only a path still equal to the one configured at start
             // is replaced below; a setting changed since then is used as it is.
             inputs.log_file = get_backend_settings().log_file;
             // The default log moved to the data folder at start: its tail is there.
             if (inputs.log_file == configured_log_file && !log_file_in_use.empty())
               inputs.log_file = log_file_in_use;
             // Dereferenced without a test because the query declarations below give both numbers
             // a default; their lower bounds, 1 and 0, keep the casts to an unsigned type from
             // wrapping.
             inputs.max_lines = static_cast<std::size_t>(*request.query_int("max_lines"));
             inputs.ring_limit = static_cast<std::size_t>(*request.query_int("ring_limit"));
             return http::Response::json(application::build_feedback_snapshot(inputs));
           })
      .query("max_lines", schema::integer().ge(1).le(2500).default_value(600))
      .query("ring_limit", schema::integer().ge(0).le(800).default_value(200));

  group.get("/extensions-status", [](http::Request& request) {
    assert_localhost(request);
    return http::Response::json(application::extensions_status(built_in_extensions()));
  });

  group.post("/install-extensions", [](http::Request& request) {
    // Checked before the stream is created, so a refused client gets a plain 403 and no
    // installation begins.
    assert_localhost(request);
    http::Response response =
        http::Response::event_stream([built_in = built_in_extensions()](http::EventSink& sink) {
          for (const auto& event : application::install_extension_events(built_in)) {
            // A failed send means nobody is reading any more, so the remaining events are dropped.
            if (!sink.data(event)) return;
          }
        });
    response.headers.set("Connection", "keep-alive");
    return response;
  });
  return group;
}

}  // namespace vellumor::interfaces
