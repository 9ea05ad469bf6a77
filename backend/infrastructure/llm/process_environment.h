#pragma once

namespace vellumor::llm {

// DISABLE_SSL_VERIFY, read for reports only: true when the trimmed value
// lower-cases to "true". Certificate checks of every outgoing connection stay
// on whatever it says (the HTTP client never reads it), and the CA-bundle
// variables are left as they are.
struct ProcessEnvironmentSettings {
  bool disable_ssl_verify = false;
  static ProcessEnvironmentSettings from_env();
};

}  // namespace vellumor::llm
