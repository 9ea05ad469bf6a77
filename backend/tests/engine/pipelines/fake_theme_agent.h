/*
 * Provides a theme agent and a registry whose answers and failures a test sets through public
 * fields. A test fills an agent's fields, puts it into the registry's map under its key, and hands
 * the registry to the code under test, which looks the agent up and calls its operations.
 * Afterwards the test reads the recorded lookups and the context the agent saw, which are mutable
 * because the methods that write them are const.
 */
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/chapter_craft/theme/theme_agent_registry.h"

namespace vellumor::engine::pipelines::testing {

using application::chapter_craft::BeatTemplate;
using application::chapter_craft::ThemeAgent;
using application::chapter_craft::ThemeAgentRegistry;
using application::chapter_craft::ThemeAuditCriteria;
using application::chapter_craft::ThemeDirectives;

// A theme agent whose answers a test sets, and which throws from the one
// operation named in `throw_in` ("directives", "persona", "rules",
// "skills_context", "audit", "skills_audit").
class FakeThemeAgent : public ThemeAgent {
 public:
  std::string key = "wuxia";
  ThemeDirectives directives;
  std::string persona;
  std::vector<std::string> rules;
  std::string skills_context;
  std::vector<std::string> quality_checks;
  std::vector<std::string> skills_audit;
  std::vector<BeatTemplate> templates;
  // Empty by default, which matches no operation, so nothing throws. It holds one name, so one
  // operation fails at a time.
  std::string throw_in;
  // What the skills context saw of the chapter context.
  mutable std::string seen_context;

  std::string genre_key() const override { return key; }
  std::string genre_name() const override { return "武侠"; }
  ThemeDirectives get_effective_context_directives(const std::string&, int,
                                                   const std::string&) const override {
    fail_if("directives");
    return directives;
  }
  std::string get_effective_system_persona() const override {
    fail_if("persona");
    return persona;
  }
  std::vector<std::string> get_effective_writing_rules() const override {
    fail_if("rules");
    return rules;
  }
  std::string invoke_skills_context(const std::string&, int, const std::string&,
                                    const std::string& current_context) const override {
    fail_if("skills_context");
    // Recorded after the failure check, so a call that throws leaves the earlier value in place.
    seen_context = current_context;
    return skills_context;
  }
  ThemeAuditCriteria get_audit_criteria(int, const std::string&) const override {
    fail_if("audit");
    // Only the quality checks are filled in; the other criteria keep the defaults of a fresh
    // object.
    ThemeAuditCriteria criteria;
    criteria.quality_checks = quality_checks;
    return criteria;
  }
  std::vector<std::string> invoke_skills_audit(int, const std::string&,
                                               const std::string&) const override {
    fail_if("skills_audit");
    return skills_audit;
  }
  std::vector<BeatTemplate> get_beat_templates() const override { return templates; }

 private:
  void fail_if(const char* operation) const {
    // The whole name is compared, so "audit" does not also break "skills_audit".
    if (throw_in == operation) throw std::runtime_error("agent broke in " + throw_in);
  }
};

// A registry over fixed agents that finds them by key or by a label listed in
// `labels`; it records every lookup.
class FakeThemeAgentRegistry : public ThemeAgentRegistry {
 public:
  // Keyed by the test, independently of the agent's own `key`, so the two have to be kept in step
  // by hand. It starts empty, and until it is filled a lookup finds nothing.
  std::map<std::string, std::shared_ptr<const ThemeAgent>> agents;
  std::map<std::string, std::string> labels{{"武侠", "wuxia"}};
  bool throw_on_get = false;
  mutable std::vector<std::string> lookups;

  std::vector<std::string> registered_keys() const override {
    std::vector<std::string> keys;
    // The map is ordered, so the keys come out sorted rather than in the order they were added.
    for (const auto& [key, agent] : agents) keys.push_back(key);
    return keys;
  }
  int auto_discover() override { return 0; }
  std::shared_ptr<const ThemeAgent> get(std::string_view genre_key) const override {
    // Logged first and as asked, so a lookup that throws or finds nothing is still recorded, and a
    // label appears as the label and not as its key.
    lookups.emplace_back(genre_key);
    if (throw_on_get) throw std::runtime_error("registry broke");
    std::string key(genre_key);
    // A label is translated once and then looked up: 武侠 becomes wuxia, and the agent stored under
    // wuxia is returned. A text that is no label is used as the key itself, and an unknown key
    // gives null.
    if (auto label = labels.find(key); label != labels.end()) key = label->second;
    auto found = agents.find(key);
    return found == agents.end() ? nullptr : found->second;
  }
};

}  // namespace vellumor::engine::pipelines::testing
