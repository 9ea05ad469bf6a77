/*
 * Maps the session endpoints onto their handler functions and wraps what these return in a JSON
 * response. Each route that carries a session id first checks it against the book named in the
 * request, and the handler is not reached when that check throws. Building the group also
 * registers the setup continuations and installs the output bindings hook, both before the first
 * route is added. Two further functions offer creation and start-up recovery to callers that have
 * no HTTP request in hand.
 */
#include "interfaces/api/ai_invocations/ai_invocation_routes.h"

#include "application/ai/invocation/adoption_commit_service.h"
#include "application/ai/invocation/invocation_services.h"
#include "application/bible/bible_setup_continuations.h"
#include "application/bible/bible_setup_contracts.h"
#include "application/planning/setup/main_plot_options.h"
#include "application/planning/setup/plot_outline.h"
#include "common/schema/validation.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/ai_invocations/ai_invocation_handlers.h"
#include "interfaces/api/ai_invocations/ai_invocation_schemas.h"
#include "interfaces/api/novels/named_book.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using namespace ai_invocations;

http::Response answer(Json body) { return http::Response::json(std::move(body)); }

// A session named by its id alone must belong to the book the request names.
std::string session_of_named_book(const http::Request& request) {
  std::string session_id = request.path_text("session_id");
  // With no book named, the id goes back without a lookup, and an unknown id is left to the
  // handler.
  if (named_book(request)) {
    InvocationRepositories repositories;
    const auto session = repositories.session.get(session_id);
    if (!session) throw missing_session(repositories, session_id, *named_book(request));
    // A session of another book is answered as not found: a request naming book "b1" with a
    // session of "b2" stops here.
    if (application::invocation::session_novel_id(*session) != *named_book(request)) {
      throw refused(404, kSessionNotFound);
    }
  }
  return session_id;
}

}  // namespace

nlohmann::ordered_json create_invocation(const nlohmann::ordered_json& body) {
  // Callers of this function do not come through the route, so the route's body schema is applied
  // here, with issue locations starting at "body".
  auto outcome = schema::validate(invocation_create_request(), body,
                                  {.loc = {"body"}, .is_request_body = true, .bounded = true});
  if (!outcome.ok()) throw http::RequestValidationError(std::move(outcome.issues));
  // The handler gets the validated value, not the caller's body.
  return create_invocation_answer(outcome.value);
}

std::size_t fail_interrupted_invocation_sessions() { return fail_interrupted_sessions(); }

// The setup guide's continuations run in this process's commits; a failure
// to register one is logged and the routes still load.
static void register_setup_continuations() {
  const std::pair<const char*, void (*)()> registrations[] = {
      {"setup_main_plot_options",
       &application::planning::setup::register_setup_main_plot_continuation},
      {"setup_plot_outline",
       &application::planning::setup::register_setup_plot_outline_continuation},
  };
  // Has its own try, so a failure here still lets the continuations listed above be registered.
  try {
    application::register_bible_setup_continuations([] { return providers::get_bible_service(); });
  } catch (const std::exception& error) {
    VLOG_WARN(logging::get_logger("interfaces.api.ai_invocations"),
              "bible setup continuations not registered: {}", vellumor::text::error_text(error));
  }
  for (const auto& [key, register_handler] : registrations) {
    // The try sits inside the loop: if the first registration throws, the second still runs.
    try {
      register_handler();
    } catch (const std::exception& error) {
      VLOG_WARN(logging::get_logger("interfaces.api.ai_invocations"),
                "continuation {} not registered: {}", key, vellumor::text::error_text(error));
    }
  }
}

http::RouteGroup build_ai_invocation_routes(const AppContext& /*context*/) {
  register_setup_continuations();
  // Not covered by the try blocks above: an exception here ends the build and no group is
  // returned.
  application::invocation::install_bible_setup_output_bindings_ensurer(
      [](const std::string& node_key) {
        application::ensure_bible_setup_output_bindings(node_key);
      });
  http::RouteGroup group("/ai-invocations");

  // Only this route is marked as long-running; resume and retry leave the model call to the task
  // pool and answer at once.
  group
      .post("",
            [](http::Request& request) { return answer(create_invocation_answer(request.json())); })
      .body(invocation_create_request())
      .runs_long();

  group
      .get("/{session_id}",
           [](http::Request& request) {
             return answer(read_session(session_of_named_book(request)));
           })
      .query("novel_id", schema::string().optional());

  group
      .post("/{session_id}/prompt-draft/preview",
            [](http::Request& request) {
              // Both arguments are evaluated before the handler is entered, in an order C++ leaves
              // open, so a session of the wrong book is refused before any draft work.
              return answer(preview_prompt_draft(session_of_named_book(request), request.json()));
            })
      .body(prompt_draft_request())
      .query("novel_id", schema::string().optional());

  // Takes the same body schema as the preview, so a previewed draft can be sent here unchanged.
  group
      .put("/{session_id}/prompt-draft",
           [](http::Request& request) {
             return answer(save_prompt_draft(session_of_named_book(request), request.json()));
           })
      .body(prompt_draft_request())
      .query("novel_id", schema::string().optional());

  group
      .put("/{session_id}/variables",
           [](http::Request& request) {
             return answer(update_variables(session_of_named_book(request), request.json()));
           })
      .body(variable_update_request())
      .query("novel_id", schema::string().optional());

  group
      .post("/{session_id}/resume",
            [](http::Request& request) {
              // With retry false, only a session awaiting its pre-call review may start.
              return answer(
                  start_attempt(session_of_named_book(request), request.json(), /*retry=*/false));
            })
      .body(resume_invocation_request())
      .query("novel_id", schema::string().optional());

  group
      .post("/{session_id}/retry",
            [](http::Request& request) {
              // With retry true, a session awaiting review or acceptance, cancelled or failed may
              // start; one that is generating is refused.
              return answer(
                  start_attempt(session_of_named_book(request), request.json(), /*retry=*/true));
            })
      .body(resume_invocation_request())
      .query("novel_id", schema::string().optional());

  group
      .post("/{session_id}/accept",
            [](http::Request& request) {
              return answer(accept_attempt(session_of_named_book(request), request.json()));
            })
      .body(adoption_accept_request())
      .query("novel_id", schema::string().optional());

  group
      .post("/{session_id}/reject",
            [](http::Request& request) {
              // Reject shares accept's body schema, so it must name an attempt_id too.
              return answer(reject_attempt(session_of_named_book(request), request.json()));
            })
      .body(adoption_accept_request())
      .query("novel_id", schema::string().optional());

  group
      .post("/{session_id}/commits",
            [](http::Request& request) {
              return answer(create_commit(session_of_named_book(request), request.json()));
            })
      .body(commit_create_request())
      .query("novel_id", schema::string().optional());

  return group;
}

}  // namespace vellumor::interfaces
