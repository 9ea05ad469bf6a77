/*
 * Builds the Chinese prompt texts for writing a chapter and fills named placeholders in templates.
 * The selector functions pick fixed wording from a chapter number, a tension value, a beat's
 * position or a BeatTailAnchor; several return an empty string when their case calls for no text.
 * shuangwen_directive and continuity_rules assemble longer blocks from such pieces. The two
 * built-in templates use the single-brace syntax that safe_format fills, while render_double_brace
 * handles a separate "{{name}}" syntax. The only shared state is constant tables, so the functions
 * can be called in any order.
 */
#include "application/workflows/chapter_prompt_texts.h"

#include <array>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::workflows {

namespace prompt_text_detail {

bool is_ascii_word(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_';
}

// Letters of any script count as word characters; punctuation and blanks do not.
bool is_word_char(char32_t c) {
  // ASCII is settled here, so the ranges below only have to sort out code points from 0x80 up.
  if (c < 0x80) return is_ascii_word(c);
  if (text::is_space(c)) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // general punctuation, arrows, symbols
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  // The range ends at U+FF20, just before the full-width capital A (U+FF21), so full-width letters
  // still count as word characters while full-width digits do not.
  if (c >= 0xFF00 && c <= 0xFF20) return false;  // full-width punctuation and digits' neighbours
  return true;
}

// Returns true for an empty name as well, so safe_format tests for emptiness on its own.
bool all_digits(std::string_view name) {
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

// One kind of payoff: the keywords that vote for it and the block printed when it wins. The rules
// array has five slots, and a row with fewer would still print a numbered but empty line for each
// gap.
struct PayoffPattern {
  std::vector<std::string_view> keywords;
  std::string_view heading;
  std::array<std::string_view, 5> rules;
};

// Built once, on first use, and then shared. The row order matters, because shuangwen_directive
// gives a tie to the earlier row.
const std::array<PayoffPattern, 3>& payoff_patterns() {
  static const std::array<PayoffPattern, 3> kPatterns = {{
      {{"实力", "底牌", "爆发", "力量", "实力展现", "压倒性", "碾压", "秒杀", "一招", "击败",
        "战胜", "震惊全场", "不可置信"},
       "【题材内爽文·实力爆发】",
       {"爆发只在本书已有的力量体系之内证明实力，先要有足够的铺垫：此前的轻视、压制、资源差距或不公"
        "的规则。",
        "爆发要看得见：写出动作、招式、判断或操作，而不是只报数字和结论。",
        "旁观者与对手的反应为爽点服务，每人一两笔具体的动作或台词即可。",
        "主角的姿态跟着人物性格走，不摆统一的架子。",
        "不借用本书未设定的科技、系统、血脉、废土或赛博外壳来制造爆发。"}},
      {{"身份", "真实身份", "揭露", "曝光", "隐藏身份", "背景", "来历", "竟然是", "原来", "家世",
        "师承", "传承"},
       "【题材内爽文·身份反转】",
       {"揭开的身份、地位或来历必须兑现此前的铺垫，先把众人先前的误判写足。",
        "用一个动作、一句话或一件信物完成有戏剧性的揭示。",
        "周围人态度的变化要具体且各不相同，不写整齐划一的惊呼。",
        "先前的压迫者为误判付出代价，代价的形式顺着情节来；主角的态度遵循人设，不硬装云淡风轻。",
        "冲击写足但不反复重申同一种震惊，以具体反应和一个落定的动作收住。"}},
      {{"打脸", "啪啪", "反转", "逆转", "实力证明", "出乎意料", "不敢相信", "目瞪口呆", "瞠目结舌",
        "自食其果"},
       "【题材内爽文·打脸反转】",
       {"先立住对手的误判、凭规则的压制或既有优势，再纠正误判或反击压制。",
        "打脸落在看得见的变化上：场面、关系、资源或名声。", "反应逐层升级，不复制粘贴式地堆惊讶。",
        "对手的反应要有层次，不必崩溃，聪明的反派可以当场找补。",
        "主角的反应遵循人设，爽感来自结果与节奏。"}},
  }};
  return kPatterns;
}

// Puts each rule on its own line, numbered from 1, and ends without a line break so that the
// caller's separator alone decides the spacing between blocks.
std::string numbered(std::string_view heading, const std::vector<std::string_view>& rules) {
  std::string block(heading);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    block += "\n" + std::to_string(i + 1) + ". " + std::string(rules[i]);
  }
  return block;
}

// Any chapter other than 1 to 3 yields an empty string, which shuangwen_directive tests for so
// that no empty part is joined in.
std::string opening_principles(int chapter_number) {
  switch (chapter_number) {
    case 1:
      return numbered("【首章爽文原则】",
                      {"本章决定读者是否留下：第一段就是动作或对白，绝不从背景写起。",
                       "主角尽早遭遇一次在题材之内成立的不公、质疑、压制、诱惑或危险。",
                       "篇幅过半之前给出明确的正向回报或反击的预期；是否亮出底牌由大纲与人物决定。",
                       "结尾留下强悬念钩子。", "全章保持高张力，但不为刺激改写本书的题材外壳。"});
    case 2:
      return numbered("【次章加速原则】", {"延续首章的爽感：直接接住它留下的悬念，不再重新铺垫。",
                                           "主角推动局面一次，让压迫者、旁观者或读者看见变化。",
                                           "用更清晰的威胁、规则或阶段目标抬高回报。",
                                           "结尾暗示更大的奖赏或更重的代价。",
                                           "张力不低于 55/100，回报的形式遵循题材。"});
    case 3:
      return numbered(
          "【三章定调】",
          {"本章决定读者是否追读：写出一次真正的高潮（反击、突破、揭示、胜负或关系转折）。",
           "压迫者付出读者看得见的代价。", "主角的特质让关键人物重新估量他。",
           "结尾留下更大的悬念、更强的对手或更深的秘密。",
           "让读者明确感到这本书好看，同时不离开作者自己的设定。"});
    default:
      return "";
  }
}

// Needs total_beats above zero; the caller checks it. Progress is taken at the beat's start and
// each upper bound is exclusive: with five beats, index 0 gives 0.0 and the opening hint, 1 and 2
// give 0.2 and 0.4 and the build-up, 3 gives 0.6 and the payoff, and 4 gives 0.8 and the closing
// hint.
std::string position_hint(int beat_index, int total_beats) {
  const double progress = static_cast<double>(beat_index) / static_cast<double>(total_beats);
  if (progress < 0.2) {
    return "📍【节奏: 章节开篇】前20%篇幅——\n- 用画面、动作或对白抓住读者，不写长段叙述\n"
           "- 埋下本章冲突的种子\n- 前三句之内接住上一章留下的悬念";
  }
  if (progress < 0.5) {
    return "📍【节奏: 升温蓄力】20%-50%篇幅——\n- 冲突逐步升级，每段都有新信息\n"
           "- 让读者感到大事将要发生\n- 主角受到的压制越来越憋屈";
  }
  if (progress < 0.8) {
    return "【节奏: 爽点爆发】50%-80%篇幅——核心爽区。\n- 爽点在这里爆发\n"
           "- 节奏加快，以短句为主，镜头快速切换\n- 旁观者与对手的反应各一两笔具体描写，不堆砌排比";
  }
  return "📍【节奏: 收尾钩子】最后20%篇幅——\n- 留下满足的余味\n- 收尾简短，不拖沓\n"
         "- 留一个钩子：未解的悬念、更大的挑战或一句有分量的话";
}

std::string core_rules() {
  return "【爽文核心法则】\n"
         "0. 源设定优先：爽点来自作者的梗概、题材赛道、世界基调、人物关系与已有的能力体系。\n"
         "1. 每章走完一轮：蓄压、爆发、回味。\n"
         "2. 读者的爽感 = 压制的程度 × 释放的力度。\n"
         "3. 旁观者的反应各一两笔具体描写，不写复制粘贴式的平行段落。\n"
         "4. 打脸要响，反转要快，悬念要紧；形式遵循题材，不硬套系统、赛博或废土外壳。\n"
         "5. 主角的立场跟着人设走，绝不为摆一个现成的姿势而崩人设。\n"
         "6. 每章至少有一个让人舒服的瞬间，它由信息与节奏构成，而不是同义词的重复。";
}

}  // namespace prompt_text_detail

// One pass over the bytes, which is sound for UTF-8 because a brace byte never occurs inside a
// multi-byte character. Inserted values are not scanned again, so braces in a value stay as they
// are. For example "{{{name}}}" with name set to "x" gives "{x}": a literal brace, the field, then
// a literal brace.
std::string safe_format(std::string_view template_text, const TemplateValues& values) {
  using namespace prompt_text_detail;
  if (template_text.empty()) return "";
  std::string out;
  std::size_t pos = 0;
  while (pos < template_text.size()) {
    const char c = template_text[pos];
    if (c == '{') {
      // The doubled brace has to be tested before a field is looked for, or "{{" would be read as
      // the start of a name.
      if (pos + 1 < template_text.size() && template_text[pos + 1] == '{') {
        out += '{';
        pos += 2;
        continue;
      }
      const std::size_t close = template_text.find('}', pos + 1);
      // Bailing out returns the whole original template and drops what was already filled, so a
      // caller never gets a half-filled text.
      if (close == std::string_view::npos) return std::string(template_text);
      const std::string_view name = template_text.substr(pos + 1, close - pos - 1);
      // An opening brace within the name, as in "{a{b}", also lands here, since the search stops
      // at the first closing brace. Digits are refused only when they make up the whole name:
      // "{a1}" is an ordinary field.
      if (name.empty() || all_digits(name) ||
          name.find_first_of("{.[]!:") != std::string_view::npos) {
        return std::string(template_text);
      }
      const auto found = values.find(std::string(name));
      out += found != values.end() ? found->second : "{" + std::string(name) + "}";
      pos = close + 1;
      continue;
    }
    // Closing braces of fields were consumed above, so one met here is either half of a literal
    // "}}" or unmatched.
    if (c == '}') {
      if (pos + 1 < template_text.size() && template_text[pos + 1] == '}') {
        out += '}';
        pos += 2;
        continue;
      }
      return std::string(template_text);
    }
    out += c;
    ++pos;
  }
  return out;
}

// Copies the text up to each "{{", then tries to read a name and "}}" after it. A failed try costs
// only those two braces, and the search resumes right behind them: in "{{a {{b}}" the blank ends
// the first try, and b is still filled.
std::string render_double_brace(std::string_view template_text, const TemplateValues& values) {
  using namespace prompt_text_detail;
  std::string out;
  std::size_t pos = 0;
  while (pos < template_text.size()) {
    const std::size_t open = template_text.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(template_text.substr(pos, open - pos));
    std::size_t scan = open + 2;
    bool word = true;
    while (scan < template_text.size() && !(template_text[scan] == '}')) {
      std::size_t next = scan;
      // Decodes whole code points, since a Chinese name spans several bytes per character and
      // single bytes could not be classified.
      if (!is_word_char(text::decode_next(template_text, next))) {
        word = false;
        break;
      }
      scan = next;
    }
    // The name must be non-empty and directly followed by both closing braces. At the end of the
    // text substr yields an empty view, so an unclosed placeholder simply fails the comparison.
    const bool closed = word && scan > open + 2 && template_text.substr(scan, 2) == "}}";
    if (closed) {
      const auto found = values.find(std::string(template_text.substr(open + 2, scan - open - 2)));
      if (found != values.end()) {
        out += found->second;
        pos = scan + 2;
        continue;
      }
    }
    // Not a placeholder, or one without a value: keep "{{" and go on after it.
    out += "{{";
    pos = open + 2;
  }
  // Adds what follows the last placeholder; a template without any "{{" is copied whole here.
  out.append(template_text.substr(pos));
  return out;
}

// The placeholder names must match the keys given to safe_format, because an unknown one stays
// visible in the prompt. Adjacent fields such as {theme_persona}{theme_rules} have no separator,
// so their values must bring any line break. {length_rule} stands between items 6 and 8 and has to
// carry its own number for the list to run on.
std::string_view builtin_chapter_system_template() {
  return "你是一位专业的网络小说作家。根据以下上下文撰写章节内容。\n"
         "{theme_persona}{theme_rules}\n"
         "{planning_section}{voice_block}{context}\n"
         "\n"
         "{fact_lock}\n"
         "{shuangwen_directive}\n\n{prose_discipline}\n\n写作要求：\n"
         "1. 多个人物互动，同场至少两到三人\n"
         "2. 必须有对话，不能只有独白和叙述\n"
         "3. 人物之间要有冲突或张力：目标受阻，或留有悬念\n"
         "4. 人物言行前后一致\n"
         "5. 情节向前推进\n"
         "6. 场景描写生动，细节具体\n"
         "{length_rule}\n"
         "8. 用中文写作，使用第三人称叙事{beat_extra}\n"
         "{format_rules}";
}

std::string_view builtin_chapter_user_template() {
  return "请根据以下大纲撰写本章内容：\n"
         "\n"
         "{outline}\n"
         "\n"
         "关键要求（必须遵守）：\n"
         "- 至少两到三个人物出场并互动\n"
         "- 对话场景不少于三段往来\n"
         "- 有清晰的冲突或戏剧张力\n"
         "- 场景具体生动，不写空泛的叙述\n"
         "- 主线向前推进，不原地踏步\n"
         "- 结尾留下悬念或转折\n"
         "\n"
         "{beat_section}";
}

// The heading has to contain kNameRuleMarker word for word, as that marker is how a system text is
// recognised as already having the rule. Change the two together.
std::string name_rule_block() {
  return "【人名硬约束】上下文里角色设定（故事圣经）中的人名是唯一正典。大纲、故事线摘要或节拍说明"
         "里若出现别的名字"
         "（包括旧稿遗留的占位名），正文一律改用圣经中的人名，不沿用大纲里的占位名。\n";
}

// The notes are appended as they are, without trimming or a check for blank text, so empty
// guidance leaves a heading and request with nothing after them.
std::string regeneration_guidance_block(std::string_view guidance) {
  return "【重新生成指导】\n本章是对已有版本的重新生成。请按以下方向写出一个全新的版本，不沿用旧版"
         "的情节安排与措辞：\n" +
         std::string(guidance);
}

// The target of 55 for chapter 2 is repeated in opening_principles, so the two texts need to
// change together.
std::string opening_tension_directive(int chapter_number) {
  switch (chapter_number) {
    case 1:
      return "🔥【首章铁律】整体张力目标 "
             "≥65：这一章决定读者是否留下。第一个节拍就要有强冲突、悬念或反转；"
             "不写大段背景、设定说明或平淡的日常；主角在被压制或轻视之后亮出一张底牌，给出第一个爽"
             "点。";
    case 2:
      return "⚡【次章加速】整体张力目标 "
             "≥55：首章之后不能松劲。至少写出一次实力证明、身份暗示或冲突的新爆发；"
             "继续升温，扩大周围人对主角特质的反应。";
    case 3:
      return "⚡【三章定乾坤】整体张力目标 "
             "≥60：写出第一个真正的高潮——第一次正面交锋、较量，或危机中的反转；"
             "必须让读者明确感到这本书好看。";
    default:
      return "";
  }
}

// Low bounds are tested upwards and high bounds downwards, so the stronger case wins: 85 stops at
// the 80 test, while 72 falls through to the 65 one. Testing 65 first would hide the relief
// directive. The chapter number is not checked here; that is left to the caller.
std::string tension_adjustment_directive(double previous_tension) {
  if (previous_tension <= 30) {
    return "⚠ 紧急指令：上一章张力严重不足。本章至少安排一个核心冲突、反转或悬念，把整体张力拉到 "
           "55 以上；"
           "可以引入新的威胁、揭开隐藏的信息，或让人物面对痛苦的抉择。";
  }
  if (previous_tension <= 45) {
    return "⚡ "
           "调整指令：上一章张力偏低，读者可能流失。本章逐步升温：加大信息差、加深人物之间的矛盾、"
           "让阻碍更紧迫；目标 50-65。";
  }
  if (previous_tension >= 80) {
    return "📊 缓冲指令：上一章是高潮。本章给读者喘息的空间（消化冲击、盟友、新的线索），"
           "但结尾要留一个预示更大风暴的钩子；目标 40-55。";
  }
  if (previous_tension >= 65) {
    return "📊 "
           "维持指令：上一章张力较高。本章保持压力，或先喘口气再重新攀升；避免持续高压带来的疲劳。";
  }
  return "";
}

// Opening principles, payoff pattern, position hint and core rules are joined in that order, with
// a blank line between them. The outline counts only when there is a non-blank beat prompt, and
// the core rules are added in every case, so the result is never empty.
std::string shuangwen_directive(int chapter_number, const std::optional<std::string>& beat_prompt,
                                std::string_view outline, std::optional<int> beat_index,
                                std::optional<int> total_beats) {
  using namespace prompt_text_detail;
  std::vector<std::string> parts;
  if (std::string principles = opening_principles(chapter_number); !principles.empty()) {
    parts.push_back(std::move(principles));
  }
  const bool beat_mode = beat_prompt && !text::is_blank(*beat_prompt);
  if (beat_mode) {
    // The blank between the two texts keeps a keyword from being matched across their border.
    const std::string haystack = *beat_prompt + " " + std::string(outline);
    const PayoffPattern* best = nullptr;
    int best_score = 0;
    for (const PayoffPattern& pattern : payoff_patterns()) {
      int score = 0;
      // Each keyword counts once however often it occurs, but overlapping ones count separately:
      // "真实身份" also contains "身份" and scores 2.
      for (std::string_view keyword : pattern.keywords)
        score += text::find_text(haystack, keyword) != std::string::npos;
      // The strict comparison keeps the earlier row on a tie and leaves best null when nothing
      // matches. "实力证明" scores 1 in the first row through "实力" and 1 in the third, so the first
      // row wins.
      if (score > best_score) {
        best = &pattern;
        best_score = score;
      }
    }
    if (best != nullptr) {
      parts.push_back(numbered(
          best->heading, std::vector<std::string_view>(best->rules.begin(), best->rules.end())));
    }
  }
  // The check for a positive total guards the division in position_hint.
  if (beat_mode && beat_index && total_beats && *total_beats > 0) {
    parts.push_back(position_hint(*beat_index, *total_beats));
  }
  parts.push_back(core_rules());
  return "\n\n━━━ ★ 题材内爽文约束（源设定优先）━━━\n\n" + text::join(parts, "\n\n");
}

// With an anchor the line numbers are fixed slots: 1 is the general rule, 2 to 4 depend on the
// tail state, 5 is the mood and 6 the last moment. A mood without advice, such as "日常", leaves out
// slot 5, and the last moment is still numbered 6.
std::string continuity_rules(const BeatTailAnchor* anchor) {
  using namespace prompt_text_detail;
  if (anchor == nullptr) {
    return join_lines({"1. 紧接上文最后的发展，保持时间线与逻辑连续",
                       "2. 上文停在对白里就接着说下去，或平顺地离开这段对白",
                       "3. 上文停在动作上就写出动作的结果", "4. 除非节拍要求转场，保持同一场景",
                       "5. 情绪与状态和上文一致，并继续发展"});
  }
  std::vector<std::string> lines{"1. 从上文最后的情节发展自然过渡"};
  // Three rules per state fill slots 2 to 4 exactly; a fourth would collide with the mood line's
  // fixed 5.
  struct StateRules {
    std::string_view state;
    std::array<std::string_view, 3> rules;
  };
  static const std::array<StateRules, 5> kRules = {{
      {"对话中",
       {"先接住上文停下的那段对白，作答或续说", "延续对白里的情绪底色",
        "对白自然结束之后再推进情节"}},
      {"动作中",
       {"写出进行中动作的完成或结果", "再写人物的反应：神情、念头、下一步",
        "也可以略过结果，直接从反应写起"}},
      {"悬念中",
       {"守住悬而未决的张力", "或把悬念暂时搁下，从另一条线索起笔", "时机合适时也可以把它解开"}},
      {"叙述中",
       {"延续叙述的情绪惯性", "从叙述转入具体的场面或对白", "借环境细节或人物的动作完成过渡"}},
      {"场景转换",
       {"用感官细节（画面、声音、温度）让新场景站稳", "或直接进入新场景的对白或动作",
        "时间跳跃是正当的写法"}},
  }};
  const StateRules* matched = nullptr;
  for (const StateRules& row : kRules) {
    // Matches the exact strings listed for BeatTailAnchor::tail_state, so a renamed state would
    // silently drop to the general rules below.
    if (anchor->tail_state == row.state) matched = &row;
  }
  if (matched != nullptr) {
    for (std::size_t i = 0; i < matched->rules.size(); ++i) {
      lines.push_back(std::to_string(i + 2) + ". " + std::string(matched->rules[i]));
    }
  } else {
    // Taken for an empty or unlisted state. It also supplies three lines, which keeps the later
    // numbers valid.
    lines.emplace_back("2. 除非节拍要求转场，保持同一场景");
    lines.emplace_back("3. 情绪与状态和上文一致，并让它们继续发展");
    lines.emplace_back("4. 上文以对白收尾就接着说下去，以动作收尾就写出随后发生的事");
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 4> kMoods = {{
      {"紧张", "，紧张感通常会持续一阵"},
      {"愤怒", "，余怒未消是常见的"},
      {"悲伤", "，悲伤有惯性"},
      {"悬疑", "，不要急着揭晓"},
  }};
  for (const auto& [mood, advice] : kMoods) {
    if (anchor->mood_tone == mood)
      lines.push_back("5. 情绪参考：上文" + std::string(mood) + std::string(advice));
  }
  if (!anchor->last_moment.empty()) lines.push_back("6. 📍 上文最后画面：……" + anchor->last_moment);
  return join_lines(lines);
}

// beat_index counts from 0 and is shown from 1, so index 2 of 6 reads "第3/6节拍". Neither number is
// range-checked.
std::string general_transition_guide(int beat_index, int total_beats) {
  return "【节拍过渡指导（第" + std::to_string(beat_index + 1) + "/" + std::to_string(total_beats) +
         "节拍）】\n- 从上一节拍的结尾自然过渡到本节拍的重点\n- 保持叙事流畅，避免突兀的跳跃\n- "
         "场景变化时给出合理的过渡";
}

}  // namespace vellumor::application::workflows
