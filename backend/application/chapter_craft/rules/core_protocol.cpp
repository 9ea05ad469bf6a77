/*
 * Renders the fixed rule text of the prompt as strings of lines joined by line feeds. The head and
 * the tail are each joined once, on first use, from constant line lists, and the tail also takes
 * in the replacement rules rendered from the framing map. A caller puts together the head, an
 * optional habit line and the tail, and adds the line feeds between them itself.
 */
#include "application/chapter_craft/rules/core_protocol.h"

#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

// The laws as title lines and content lines; content lines are indented by
// two blanks when rendered. P3's habit line is added by the caller between
// the head and the tail.
const std::vector<std::string>& protocol_head_lines() {
  static const std::vector<std::string> kLines = {
      "━━━ 核心协议（P1-P5 · 不可违反）━━━",
      "",
      "P1. 信息密度法则（写章硬指标，与保存后自动质检同源心智）",
      "  每个段落必须推进以下至少一项：剧情事实、角色关系、悬念线索、信息差变化。",
      "  写完一段后自查：这段删掉会影响读者理解吗？不会就删掉。",
      "  "
      "按空行分段计，每段至少落下一件读者复述得出的事：视角人物做了一个具体动作并带来一点后果；一句"
      "有信息量的对白或一次试探；一个发现、误会或决定被写清楚；一次看得见的位置变化或关系试探。",
      "  不许连着两段只写景物、气味和光线，里面没有人说话、没有人动手、也没有人做选择。",
      "  全章大约每 250～400 字要有一句读者能说清「新知道了什么」的句子。",
      "",
      "P2. 感官优先法则",
      "  "
      "表达情绪或氛围时按这个顺序落笔：先写感官细节（温度、光线、声音、触感、气味），再写动作的变化"
      "，最后才轮到对白内容。",
      "  禁止跳过前两步直接写情绪标签。",
      "",
      "P3. 角色差异化法则",
      "  同一件事落到不同角色身上，反应必须不一样。",
      "  反应方式 = 角色背景 × 当前身体状态 × 与事件的利益关系。",
  };
  return kLines;
}

// The leading empty line separates P4 from P3 whether or not a habit line comes between them.
const std::vector<std::string>& protocol_tail_lines() {
  static const std::vector<std::string> kLines = {
      "",
      "P4. 节奏与段落法则",
      "  快节奏用短句，动词前置，主语可省；但同一串动作里的短句留在同一段，不要一句一段。",
      "  慢节奏长短句交替，描写段每段 2 到 5 句。",
      "  禁止连续3句以上长度相近的句子。",
      "  全章独段（1句成段）比例不得超过15%，仅限冲突引爆/重大揭露/情绪暴击的瞬间使用。",
      "",
      "P5. 衔接法则",
      "  节拍间无断点。情绪有惯性。",
      "  上一段还在发火的人，下一段不会突然心平气和。",
      "  禁止用时间词（后来/之后/转眼间）开头省略过渡。",
      "",
      "━━━ 替换策略（检测到B类模式时执行）━━━",
      "",
  };
  return kLines;
}

}  // namespace

const std::string& core_protocol_head() {
  static const std::string kHead = text::join(protocol_head_lines(), "\n");
  return kHead;
}

const std::string& core_protocol_tail() {
  static const std::string kTail = [] {
    // A copy, because the rule lines are appended to it and the constant list must stay as it is.
    std::vector<std::string> lines = protocol_tail_lines();
    for (auto& line : replacement_strategy_lines(positive_framing_map()))
      lines.push_back(std::move(line));
    return text::join(lines, "\n");
  }();
  return kTail;
}

std::string nervous_habits_line(std::string_view nervous_habits) {
  return "  每个角色有专属紧张习惯：" + std::string(nervous_habits);
}

std::vector<std::string> replacement_strategy_lines(const std::vector<FramingRule>& rules) {
  std::vector<std::string> lines;
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const FramingRule& rule = rules[index];
    // The number comes from the position in the list, so skipping the second of three rules leaves
    // R1 and R3.
    if (rule.condition.empty() || rule.action.empty()) continue;
    lines.push_back("R" + std::to_string(index + 1) + ". 场景：" + rule.condition);
    lines.push_back("    动作：" + rule.action);
    // Examples are rendered as a pair; a rule with a single example shows none.
    if (rule.examples.size() >= 2) {
      lines.push_back("    " + rule.examples[0]);
      lines.push_back("    " + rule.examples[1]);
    }
    lines.push_back("");
  }
  return lines;
}

}  // namespace vellumor::application::chapter_craft::rules
