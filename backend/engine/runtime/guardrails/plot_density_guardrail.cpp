/*
 * Measures how much story a chapter carries and lists what dilutes it. check() adds up three
 * separate penalties: stacked modifiers and filler words, paragraphs of pure description, and too
 * few information points per thousand characters. Each is capped before it is taken off 1.0.
 * compute_density_score() reports the density alone, from the same information_points() count. The
 * expressions live in one shared object, built on first use and only read afterwards.
 */
#include "engine/runtime/guardrails/plot_density_guardrail.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "engine/runtime/guardrails/guardrail_text.h"

namespace vellumor::engine::guardrails {
namespace {

// Used both on its own, to exempt modifier stacks, and as one of the progression signals, so an
// edit changes both.
constexpr const char* kConflict = "(?:却|但|然而|可是|偏偏|居然|竟然|没想到|不料|突然|猛地|忽然)";

struct DensityPatterns {
  // Three or more units of 2 to 5 characters plus 的, then the noun: 古老的斑驳的沉默的城墙 matches with three
  // units.
  text::Regex adjective_stack{"(?:[\\x{4e00}-\\x{9fff}]{2,5}的){3,}[\\x{4e00}-\\x{9fff}]{1,4}"};
  text::Regex adverb_stack{
      "(?:(?:轻轻|缓缓|微微|慢慢|静静|默默|悄悄|深深|淡淡|柔柔|沉沉|徐徐|幽幽)地){2,}"};
  text::Regex conflict{kConflict};
  // Starts as an empty placeholder; the constructor assigns the real expression once the signals
  // are joined.
  text::Regex progression{""};  // any of the signals, one pass per paragraph
  text::Regex subject_action{
      "[\\x{4e00}-\\x{9fff}]{1,4}(?:说话|问道|回答|叫道|喊道|走过来|走过去|跑过来|跑过去|站起来|"
      "坐下来|推开|拉开|打开|关上|"
      "拿起|放下|捡起|打了|踢了|抓住|握住|扔掉|摔了|发现了|看到了|听到了|意识到|注意到)"};
  text::Regex person{"[他她它我你们]|[\\x{4e00}-\\x{9fff}]{2,4}[道说问答]"};
  // Kept as separate expressions because each one adds its own matches to the count.
  std::vector<text::Regex> information;

  DensityPatterns() {
    std::string signals;
    for (auto pattern : {
             "(?:推|拉|打|踢|抓|握|拔|刺|砍|扔|摔|踩|拿|放|给|递|接|撕|扯|绑|锁|走|跑|冲|跳|站|坐|"
             "蹲|跪|躺|爬|飞奔|转身|回头|"
             "停下|起身|俯身|说|叫|喊|问|答|骂|斥|呵|嘲|劝|哭|笑|叹|吐|咬|吞|打开|关上|推开|拉开|"
             "锁上|扔掉|拿起|放下|捡起|拎起|"
             "发现|找到|拿到|得到|失去|丢失|藏起|取出)(?:了|掉|完|开|起来|出去|进来|出来|下去|回来|"
             "过去)?",
             "[\"“「]",
             "(?:发现|意识到|明白了?|知道了?|想起|看出|听出|察觉|注意到|想清楚|看到了|听到了)",
             kConflict,
             "(?:决定|选择|放弃|打算|后悔|不再|开始了|停止了|改变了|下定决心)",
             "(?:走进|走出|离开|来到|到达|进入|退出|靠近|远离|转身|追上|拦住|冲进|冲出|跑进|跑出)",
         }) {
      // No bar goes before the first signal: an empty alternative would match any paragraph.
      signals += signals.empty() ? "" : "|";
      signals += pattern;
    }
    progression = text::Regex(signals);
    // The lists overlap on purpose of counting: 发现 is in both the first and the second, so a
    // single occurrence earns two points.
    for (auto pattern : {
             "(?:推|拉|打|踢|抓|握|拔|刺|砍|扔|拿|放|给|递|接|走|跑|冲|跳|说|叫|喊|问|答|打开|关上|"
             "推开|发现|找到|拿到|得到|"
             "失去)(?:了|掉|完|开|起来|出去|进来|出来|下去|回来)?",
             "(?:发现|揭示|暴露|坦白|承认|说出|透露|告诉)",
             "(?:决定|选择|放弃|答应|拒绝|同意|反对)",
             "(?:冲突|对抗|争吵|对峙|翻脸|威胁|质问|反驳)",
             "(?:走进|走出|离开|来到|到达|进入|退出|靠近|远离|追上|拦住|冲进|冲出)",
         }) {
      information.emplace_back(pattern);
    }
  }
};

const DensityPatterns& density_patterns() {
  static const DensityPatterns kPatterns;
  return kPatterns;
}

const Alternatives kFillers = {"不由得", "忍不住", "情不自禁", "下意识地", "似乎", "仿佛",
                               "好像",   "非常",   "十分",     "极其",     "格外"};
constexpr std::u32string_view kSensory = U"映照洒飘飞流唱舞散弥漫悬浮绕荡";

// `byte` must not exceed text.size(). The line is one more than the line feeds before it, so an
// offset after two of them gives 第3行附近.
std::string line_position(std::string_view text, std::size_t byte) {
  return "第" +
         std::to_string(
             1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(byte), '\n')) +
         "行附近";
}

// The tests run from strongest to weakest. An action by a subject rules description out; two
// sensory characters then settle it even if a person is mentioned; otherwise the paragraph must
// mention nobody and be longer than 20 code points.
bool pure_description(std::string_view paragraph) {
  const auto& p = density_patterns();
  if (p.subject_action.matches_anywhere(paragraph)) return false;
  std::size_t sensory = 0;
  std::size_t offset = 0;
  while (offset < paragraph.size()) {
    // Characters are counted, not words, so 弥漫 alone reaches the threshold of two.
    if (kSensory.find(text::decode_next(paragraph, offset)) != std::u32string_view::npos) ++sensory;
  }
  if (sensory >= 2) return true;
  return !p.person.matches_anywhere(paragraph) && text::code_point_length(paragraph) > 20;
}

bool has_progression(std::string_view paragraph) {
  return density_patterns().progression.matches_anywhere(paragraph);
}

}  // namespace

std::size_t information_points(std::string_view text) {
  const auto& p = density_patterns();
  std::size_t points = 0;
  for (const auto& pattern : p.information) points += count_matches(pattern, text);
  // The marks are summed before the integer division: one straight-quoted line (two marks) and
  // three “ make 5 / 2 = 2 points.
  points += (count_occurrences(text, "\"") + count_occurrences(text, "“") +
             count_occurrences(text, "「")) /
            2;
  return points;
}

double PlotDensityGuardrail::compute_density_score(std::string_view text) const {
  std::size_t length = compact_length(text);
  // Very short text gets full marks, which also keeps the division below away from zero.
  if (length < 50) return 1.0;
  double density =
      static_cast<double>(information_points(text)) / (static_cast<double>(length) / 1000.0);
  // 4 points in 500 compact characters are a density of 8 and a score of 0.8; 10 or more per
  // thousand score 1.0.
  return std::min(1.0, density / 10.0);
}

DensityResult PlotDensityGuardrail::check(std::string_view text, std::string_view) const {
  const auto& p = density_patterns();
  DensityResult result;
  auto& out = result.violations;
  std::size_t compact = compact_length(text);

  double stacking = 0.0;
  for (const auto& match : p.adjective_stack.find_spans(text)) {
    std::string_view found = text.substr(match.begin, match.end - match.begin);
    // A stack containing a turn such as 突然 or 却 is let through and costs nothing.
    if (p.conflict.matches_anywhere(found)) continue;
    std::string display = text::head(found, 30);
    if (text::code_point_length(found) > 30) display += "…";
    out.push_back(
        {"adj_redundancy", 0.18, "定语堆叠：「" + display + "」— 连续3+个修饰定语叠加在同一名词上",
         "保留最有画面感的1个定语，其余转化为动作或细节", line_position(text, match.begin)});
    stacking += 0.18;
  }
  for (const auto& match : p.adverb_stack.find_spans(text)) {
    std::string found(text.substr(match.begin, match.end - match.begin));
    out.push_back({"adj_redundancy", 0.15, "副词连用：「" + found + "」— 相近副词叠用，语气稀释",
                   "只保留一个副词，或直接写动作效果", line_position(text, match.begin)});
    stacking += 0.15;
  }
  std::size_t fillers = 0;
  for (auto word : kFillers) fillers += count_occurrences(text, word);
  // Spaces and line feeds don't count towards the length, so it can be 0 for blank text; the floor
  // of 1 avoids dividing by it. In 500 characters 13 fillers give 2.6 and pass, 14 give 2.8 and
  // are reported.
  double filler_rate =
      static_cast<double>(fillers) / static_cast<double>(std::max<std::size_t>(compact, 1)) * 100.0;
  if (filler_rate > 2.65) {
    out.push_back({"adj_redundancy", 0.12,
                   fmt::format("填充词密集：共{}个（每百字{:.1f}个）", fillers, filler_rate),
                   "减少「似乎、仿佛、非常、不由得」等模糊填充词，直接用细节说话", ""});
    stacking += 0.12;
  }

  double progression = 0.0;
  auto pieces = paragraphs(text);
  if (pieces.size() >= 3) {
    std::vector<std::size_t> lacking;
    std::size_t valid = 0;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      // Short paragraphs, such as a brief line of dialogue, count neither for nor against the
      // ratio.
      if (text::code_point_length(pieces[index]) < 12) continue;
      ++valid;
      // Numbers are 1-based and include the short paragraphs skipped above, so they match the
      // position among the non-empty paragraphs.
      if (!has_progression(pieces[index]) && pure_description(pieces[index]))
        lacking.push_back(index + 1);
    }
    if (valid > 0) {
      double ratio = static_cast<double>(lacking.size()) / static_cast<double>(valid);
      std::vector<std::string> places;
      for (std::size_t index = 0; index < lacking.size() && index < 6; ++index) {
        places.push_back("第" + std::to_string(lacking[index]) + "段");
      }
      std::string seg_list = text::join(places, "、");
      if (lacking.size() > 6) seg_list += "等共" + std::to_string(lacking.size()) + "段";
      // Both a high share and an absolute minimum are needed here; the branch below catches long
      // chapters with a lower share. 5 of 8 (0.625) costs 0.3, 6 of 12 (0.5) costs 0.22, and 4 of
      // 8 costs nothing.
      if (ratio >= 0.6 && lacking.size() >= 4) {
        out.push_back(
            {"low_progression_ratio", 0.3,
             fmt::format(
                 "叙事推进比例偏低：{}/{}段（{:.0f}%）属于纯描写/纯氛围，缺少角色行为或事件推进",
                 lacking.size(), valid, ratio * 100.0),
             "在以下段落中加入人物动作、认知转变或情节钩子：" + seg_list, ""});
        progression = 0.3;
      } else if (lacking.size() >= 6) {
        out.push_back(
            {"low_progression_ratio", 0.22,
             "多段落（" + std::to_string(lacking.size()) + "段）缺乏叙事推进，整体节奏偏慢",
             "重点检查：" + seg_list, ""});
        progression = 0.22;
      }
    }
  }

  double density_penalty = 0.0;
  // Below 150 compact characters a single point would swing the density too much, so no finding is
  // made.
  if (compact >= 150) {
    double density =
        static_cast<double>(information_points(text)) / (static_cast<double>(compact) / 1000.0);
    if (density < MIN_INFO_DENSITY) {
      // 2 points in 1000 characters fall short by 3, costing 0.18; the cap of 0.25 applies once
      // the density drops under about 0.83.
      density_penalty = std::min(0.25, (MIN_INFO_DENSITY - density) * 0.06);
      out.push_back({"low_info_density", density_penalty,
                     fmt::format("信息密度偏低：{:.1f}点/千字（基准5）", density),
                     "增加有效信息点：角色做出决策、发现新情报、产生空间位移或与他人发生真实冲突",
                     ""});
    }
  }

  // Two modifier stacks add up to 0.36 but cost only 0.30, though both stay listed. With the
  // largest values set above, 0.30 + 0.30 + 0.25, the score can't fall below 0.15.
  double penalty =
      std::min(stacking, 0.30) + std::min(progression, 0.35) + std::min(density_penalty, 0.35);
  result.score = std::max(0.0, 1.0 - penalty);
  return result;
}

}  // namespace vellumor::engine::guardrails
