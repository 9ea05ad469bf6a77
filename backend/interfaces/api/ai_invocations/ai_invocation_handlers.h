#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"
#include "domain/ports/generation_config.h"
#include "interfaces/api/ai_invocations/ai_invocation_payloads.h"
#include "interfaces/api/body_fields.h"
#include "interfaces/http/http_error.h"

// The steps of the AI session routes, one function per route, each taking
// the validated body and answering the reply object. Failures are thrown as
// http::HttpError with the texts of the failure table; anything else becomes
// a 500 answer with its text.
namespace vellumor::interfaces::ai_invocations {

// The refusals of the routes: the code stays the one clients match on (the
// answer's `code`), the text tells the author in Chinese what happened and
// what to do. A text with "{}" names the variable refused.
struct SessionRefusal {
  const char* code;
  const char* text;
};
inline constexpr SessionRefusal kSessionNotFound{
    "invocation_session_not_found",
    "这次 AI 调用的记录不存在（可能已被清理，或不属于这本书），请刷新后重试。"};
inline constexpr SessionRefusal kAttemptNotFound{
    "invocation_attempt_not_found", "这次 AI 调用中没有这一次生成结果，请刷新后重试。"};
inline constexpr SessionRefusal kDecisionNotFound{"adoption_decision_not_found",
                                                  "这次 AI 调用中没有这项采纳决定，请刷新后重试。"};
inline constexpr SessionRefusal kSpecNotFound{
    "invocation_spec_not_found",
    "这次 AI 调用所用的调用能力已不存在，不能修改它的变量；如需新的结果，请重新发起生成。"};
inline constexpr SessionRefusal kNotWaitingForReview{
    "invocation_session_not_waiting_for_pre_call_review",
    "这次 AI 调用已不在调用前审阅阶段，不能再修改提示词或继续；如需新的结果，请重新发起生成。"};
inline constexpr SessionRefusal kMissingPromptSnapshot{
    "invocation_session_missing_prompt_snapshot",
    "这次 AI 调用没有留下提示词快照，不能重试；如需新的结果，请重新发起生成。"};
inline constexpr SessionRefusal kNotRetryable{
    "invocation_session_not_retryable",
    "这次 AI 调用当前的状态不能重试；如需新的结果，请重新发起生成。"};
inline constexpr SessionRefusal kVariablesNotEditable{
    "invocation_session_variables_not_editable",
    "这次 AI 调用当前的状态不能再修改变量；如需修改，请重新发起生成。"};
inline constexpr SessionRefusal kVariableValuesRequired{
    "variable_values_required", "没有收到要修改的变量，请至少填写一个变量后再保存。"};
inline constexpr SessionRefusal kBindingNotFound{
    "variable_binding_not_found",
    "本次调用没有可修改的变量“{}"
    "”（不存在或已停用），它和其后的变量未保存；请按审阅页列出的变量名修改后重试。"};
inline constexpr SessionRefusal kKeyNotBound{
    "variable_key_not_bound",
    "变量“{}”还没有绑定到变量中心的键，它和其后的变量未保存；请先为它绑定变量后重试。"};
inline constexpr SessionRefusal kNotPersistable{
    "variable_not_persistable",
    "变量“{}”只在本次运行中使用，不能保存；它和其后的变量未保存，请只修改可保存的变量。"};

// The HttpError of `refusal` with `status`; `variable` fills its "{}".
http::HttpError refused(int status, const SessionRefusal& refusal, std::string_view variable = {});

// Accept and commit of a session whose answer is already committed, or is
// being committed.
inline constexpr char kSessionAlreadyCommitted[] =
    "这次 AI 调用的结果已经提交，不能再次采纳或提交；如需新的结果，请重新发起生成。";
// A commit step failed: the commit is stored "failed" and can be run again.
inline constexpr char kCommitFailed[] =
    "提交这次 AI 结果时出错，结果没有完整写入；请稍后点「重试」再次提交。";
// Any step on a session that kept only the figures and hashes of its
// snapshot (an older finished one).
inline constexpr char kSnapshotNotKeptRefusal[] =
    "这次 AI "
    "调用较早且已结束，完整的提示词与变量快照没有保留，不能再审阅、重试或采纳；如需新的结果，请重新"
    "发起生成。";
inline constexpr char kSessionCommitting[] = "这次 AI 调用的结果正在提交，请等提交结束后再操作。";
// The error of an attempt that the process ended (a crash, or a shutdown
// that could not wait for it).
inline constexpr char kInterruptedAttemptError[] = "interrupted";

Json create_invocation_answer(const Json& body);
Json read_session(const std::string& session_id);
Json preview_prompt_draft(const std::string& session_id, const Json& body);
Json save_prompt_draft(const std::string& session_id, const Json& body);
Json update_variables(const std::string& session_id, const Json& body);
// `retry`: the retry route's entry checks instead of resume's.
Json start_attempt(const std::string& session_id, const Json& body, bool retry);
Json accept_attempt(const std::string& session_id, const Json& body);
Json reject_attempt(const std::string& session_id, const Json& body);
Json create_commit(const std::string& session_id, const Json& body);
// Marks every stored "generating" or "committing" session, and every
// "running" commit, failed; see fail_interrupted_invocation_sessions.
std::size_t fail_interrupted_sessions();

// Shared by the steps. A session that kept only its figures and hashes is
// answered 409 kSnapshotNotKeptRefusal unless it is only to be read.
domain::InvocationSession load_session_or_404(InvocationRepositories& repositories,
                                              const std::string& session_id,
                                              bool only_to_read = false);
// The answer for a session id with no row: 410 with its totals for a session
// of `novel_id` (of any book when empty) that went into its book's totals,
// else 404 kSessionNotFound.
http::HttpError missing_session(InvocationRepositories& repositories, const std::string& session_id,
                                const std::string& novel_id = "");
// The generation settings of a `config` map; a refused value is answered 400.
domain::GenerationConfig build_generation_config(const Json& config);

}  // namespace vellumor::interfaces::ai_invocations
