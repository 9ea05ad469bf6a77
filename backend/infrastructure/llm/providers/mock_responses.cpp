// The mock's answers. Every text describes structure or a writing task in
// neutral terms, or is a marked sample ("示例"), so that working without a key
// leaves no invented plot, genre or trope in the author's data. First the
// answers of the intent rules (the answers per built-in node are beside).

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/providers/mock_node_answers.h"
#include "infrastructure/llm/providers/mock_provider.h"

namespace vellumor::llm {

namespace {

using nlohmann::ordered_json;

// What a prompt that asks for plain prose gets: never a JSON blob.
constexpr std::string_view kProseText =
    "（示例正文）这是未配置模型时生成的示例正文，只用来演示写作流程，不包含任何人物、情节或设定。"
    "正式写作时，这里会依据大纲、上下文与文风公约写出完整的内容；示例段落保持中性，不引入新的名字，"
    "不推进任何线索，也不改变任何已有的设定。配置模型后重新生成即可得到正式正文。";

// A neutral six-module director's script.
constexpr std::string_view kScriptText =
    "一、场景与时空：示例，待配置模型后生成。\n二、出场与站位：示例，待配置模型后生成。\n"
    "三、冲突与目标：示例，待配置模型后生成。\n四、动作与对白要点：示例，待配置模型后生成。\n"
    "五、情绪曲线：示例，待配置模型后生成。\n六、结尾钩子：示例，待配置模型后生成。";

// Shared by three answers: the style intent returns it as plain text, while the worldbuilding and
// default answers carry it under their "style" key. An edit here shows in all of them.
constexpr std::string_view kStyleText =
    "第三人称有限视角，叙事聚焦人物选择、信息差和代价反馈；节奏清晰，避免无效铺陈。";

using Intent = MockIntent;

// A byte-wise, case-sensitive substring test with no word boundaries. The intent rules therefore
// pass lower-cased text, while the two asks_for_ checks further down pass the prompt as written.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// True as soon as one needle is found, so the order within a list does not affect the result; an
// empty list gives false.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
}

// Expects text that is already lower-cased: the Latin needles are written in lower case, and one
// with a capital letter could not match. Declared ahead because detect_intent calls it.
Intent intent_of(const std::string& text);

// The system text says what a prompt asks for; the user text carries
// context (a characters prompt quotes the stored worldbuilding under its
// heading), so it decides only when the system text names no intent.
Intent detect_intent(const domain::Prompt& prompt) {
  // Example: a system text naming only 地点 with a user text quoting 世界观 gives kLocations here.
  // Judged on the joined text it would give kWorldbuilding, whose rule comes earlier.
  const Intent by_system = intent_of(text::to_lower(prompt.system()));
  if (by_system != Intent::kDefault) return by_system;
  // The system text is read again with the user text because a rule that needs two phrases may
  // find one in each. The newline keeps a needle from forming across the seam.
  return intent_of(text::to_lower(prompt.system() + "\n" + prompt.user()));
}

// Rules run from top to bottom and the first match wins, so a rule's position is its priority.
// Narrow phrases stand before broad words such as 人物 or "style", which also turn up in quoted
// context. Place a new rule by what it must beat, not simply at the end.
Intent intent_of(const std::string& text) {
  // A chapter prose prompt quotes cast, places and genre notes as context;
  // it always asks for plain prose.
  if (contains_any(text, {"只输出正文本身", "只输出这一段正文本身", "只输出正文，"}))
    return Intent::kProse;
  // An outline suggestion quotes the whole chapter context; without a model
  // the chapter keeps its seed outline, so the mock answers no outline.
  if (contains(text, "要点大纲")) return Intent::kOutlinePoints;
  // A director's script prompt quotes the cast too; it asks for a script.
  if (contains(text, "导演剧本")) return Intent::kScript;
  // Then: the initial-knowledge prompt also names characters and the world.
  if (contains(text, "premise_lock")) return Intent::kPremiseLock;
  // Tested before the plot outline, so a text that mentions both the options and the outline gets
  // the options.
  if (contains_any(text, {"setup_main_plot_options_v1", "plot_options", "主线候选"}))
    return Intent::kMainPlotOptions;
  // The quotation marks belong to the first needle: it looks for the JSON key, so the bare word
  // plot_outline in running text does not match it.
  if (contains_any(text, {"\"plot_outline\"", "剧情总纲", "setup.plot_outline"}))
    return Intent::kPlotOutline;
  // "parts" is matched with its quotation marks for the same reason; the plain English word would
  // otherwise select the macro plan.
  if (contains_any(text, {"宏观结构", "结构框架", "部-卷-幕", "\"parts\""}))
    return Intent::kMacroPlan;
  // Must stay above the character and location rules, since a worldbuilding request may well name
  // 人物 or 地点 too.
  if (contains_any(text, {"worldbuilding", "世界观", "核心法则"})) return Intent::kWorldbuilding;
  // A chapter's split into micro-beats quotes the outline and its cast;
  // it asks for atoms.
  if (contains(text, "atoms") && contains(text, "微观节拍")) return Intent::kOutlinePartition;
  // Takes precedence over locations: a text naming both 人物 and 地点 is answered with characters.
  if (contains_any(text, {"characters", "人物", "角色"})) return Intent::kCharacters;
  if (contains_any(text, {"locations", "地点", "地图"})) return Intent::kLocations;
  // Either phrase is enough alone, but the two JSON keys count only together. The "ai" in the
  // first needle is lower case because the text has been lower-cased.
  if (contains_any(text, {"章节 ai 审阅", "严格但务实的小说责任编辑"}) ||
      (contains(text, "\"score\"") && contains(text, "\"issues\""))) {
    return Intent::kChapterReview;
  }
  // The bare word "style" is the broadest needle here, so it comes last and can only claim text
  // that each rule above has passed over.
  if (contains_any(text, {"文风公约", "style convention", "style"})) return Intent::kStyle;
  // Also the signal for "nothing recognised": after the system-only pass, this value makes
  // detect_intent try the joined text.
  return Intent::kDefault;
}

// Builds one act of the macro plan. Only the wording varies between acts; the chapter count is
// fixed, and the cast and place lists stay empty so that the sample names nobody and nowhere.
ordered_json act(int number, std::string_view title, std::string_view description,
                 std::initializer_list<std::string_view> key_events, std::string_view arc,
                 std::string_view conflict, std::initializer_list<std::string_view> plot_points) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the answer.
  ordered_json value = ordered_json::object();
  value["number"] = number;
  value["title"] = title;
  value["description"] = description;
  // One chapter per act. The volume and part totals in macro_plan are written by hand and rest on
  // this value.
  value["suggested_chapter_count"] = 1;
  value["key_events"] = ordered_json::array();
  for (auto event : key_events) value["key_events"].push_back(event);
  value["narrative_arc"] = arc;
  // The key holds a list, so the single conflict is wrapped in an array of one.
  value["conflicts"] = ordered_json::array({conflict});
  value["plot_points"] = ordered_json::array();
  for (auto point : plot_points) value["plot_points"].push_back(point);
  value["key_characters"] = ordered_json::array();
  value["key_locations"] = ordered_json::array();
  return value;
}

// Built from the inside out, because each level is copied into the one above: acts into the
// volume, the volume into the part. A change made to a level after it has been copied would not
// reach the answer.
ordered_json macro_plan() {
  ordered_json acts = ordered_json::array();
  acts.push_back(act(1, "第一幕（示例）：问题出现",
                     "示例：主角面对一个需要回应的问题，现状开始松动。",
                     {"问题进入视野", "人物做出第一次回应"}, "从稳定走向失衡，建立本卷的核心问题。",
                     "人物的现有做法不足以解决问题。", {"问题出现", "第一次选择"}));
  acts.push_back(
      act(2, "第二幕（示例）：代价确认", "示例：人物尝试推进，逐步看清解决问题需要付出的代价。",
          {"尝试遭遇阻力", "代价变得具体"}, "在推进与受阻之间加压，让选择的代价清晰可见。",
          "推进目标与承担代价之间的矛盾。", {"阻力升级", "代价显现"}));
  acts.push_back(act(3, "第三幕（示例）：方向锁定",
                     "示例：人物在代价面前做出决定，本卷的方向由此确定。",
                     {"关键决定", "新局面形成"}, "从犹豫走向承诺，为下一卷留下新的问题。",
                     "承诺带来的新约束。", {"做出决定", "方向确定"}));
  ordered_json volume = ordered_json::object();
  volume["number"] = 1;
  volume["title"] = "第一卷（示例）：起始压力";
  volume["description"] = "本卷建立核心问题与初始压力，让人物的第一次选择落地。";
  // Three acts of one chapter each give 3, and the only volume passes the same 3 on to its part.
  // Adding an act means raising both totals.
  volume["suggested_chapter_count"] = 3;
  volume["acts"] = acts;
  ordered_json part = ordered_json::object();
  part["number"] = 1;
  part["title"] = "第一部（示例）：目标建立";
  part["description"] = "本部确立人物目标、主要阻力与需要做出的选择。";
  part["suggested_chapter_count"] = 3;
  part["themes"] = ordered_json::array({"目标", "阻力", "选择"});
  part["volumes"] = ordered_json::array({volume});
  // A braced list whose elements are pairs starting with a string becomes a JSON object, so this
  // yields {"parts": [...]} rather than nested arrays.
  return ordered_json{{"parts", ordered_json::array({part})}};
}

// Fills five dimensions with 16 fields in all: four under geography and three under each of the
// others. The sentences say what an entry has to cover and leave its content to the author.
ordered_json worldbuilding() {
  // Turns name and sentence pairs into one dimension object, adding the sample mark in a single
  // place so that no field can miss it.
  auto dimension = [](std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    ordered_json value = ordered_json::object();
    // The mark adds 3 code points to the value: a sentence of 17 comes out at 20, the lower limit
    // named below. Shortening the mark shortens each field at once.
    for (const auto& [name, sentence] : fields)
      value[std::string(name)] = "示例：" + std::string(sentence);
    return value;
  };
  ordered_json dimensions = ordered_json::object();
  // Every sentence stays within the worldbuilding contract's 20..500
  // code points, so keyless runs pass the completeness gate.
  dimensions["core_rules"] = dimension(
      {{"power_system",
        "能力或资源的获得途径、成长方式与使用限制由作者设定，此处只保留结构位置，待配置模型后生成"
        "。"},
       {"physics_rules",
        "世界遵循的基本运行规律以及不可违背的底线由作者设定，此处只说明该条目需要写清的内容。"},
       {"magic_tech",
        "特殊能力或技术的来源、使用成本与适用边界由作者设定，此处只保留条目，待配置模型后补全。"}});
  dimensions["geography"] = dimension(
      {{"terrain",
        "主要区域的地形分布以及地形对人物行动、行程与冲突的影响由作者设定，此处只保留结构位置。"},
       {"climate",
        "气候特点以及气候对日常生活、出行和事件节奏的影响由作者设定，此处只说明条目需要写清的内容"
        "。"},
       {"resources",
        "关键资源的分布位置、稀缺程度与争夺关系由作者设定，此处只保留结构位置，待配置模型后生成。"},
       {"ecology",
        "生态环境与人物活动之间的相互影响由作者设定，此处只说明该条目需要写清的内容，待后续补全"
        "。"}});
  dimensions["society"] = dimension(
      {{"politics",
        "权力如何分配、由谁做出决定以及决定如何被执行由作者设定，此处只保留结构位置，待后续补全。"},
       {"economy",
        "财富与物资如何流通、谁掌握关键资源以及交易的规则由作者设定，此处只说明条目需要写清的内容"
        "。"},
       {"class_system",
        "社会阶层如何划分、阶层之间能否流动以及流动的代价由作者设定，此处只保留结构位置。"}});
  dimensions["culture"] = dimension(
      {{"history",
        "影响当下格局的关键历史节点及其遗留问题由作者设定，此处只保留结构位置，待配置模型后生成。"},
       {"religion",
        "主要信仰或价值体系的内容、影响范围与约束力由作者设定，此处只说明该条目需要写清的内容。"},
       {"taboos",
        "社会普遍遵守的禁忌以及违反禁忌后要承担的后果由作者设定，此处只保留结构位置，待后续补全"
        "。"}});
  dimensions["daily_life"] = dimension(
      {{"food_clothing",
        "日常饮食与衣着习惯以及它们所体现的生活水平由作者设定，此处只保留结构位置，待后续补全。"},
       {"language_slang",
        "常用称谓、口头表达与说话习惯的特点由作者设定，此处只说明该条目需要写清的内容，待补全。"},
       {"entertainment",
        "人们在闲暇时的常见活动以及这些活动的社会意义由作者设定，此处只保留结构位置，待后续补全"
        "。"}});
  ordered_json value = ordered_json::object();
  value["style"] = kStyleText;
  // The dimensions sit one level down, beside "style", so the answer has two top-level keys.
  value["worldbuilding"] = dimensions;
  return value;
}

// The wording of one sample character. characters() fills it by position with 20 values, and as
// the fields share one type, swapped or shifted values still compile and land under the wrong key.
// Add or move a field here and in each initializer together. The views borrow string literals and
// own nothing.
struct CharacterSpec {
  std::string_view name;
  std::string_view role;
  std::string_view description;
  std::string_view personality;
  std::string_view background;
  std::string_view public_profile;
  std::string_view hidden_profile;
  std::string_view mental_state;
  std::string_view mental_state_reason;
  std::string_view core_belief;
  std::string_view taboo_a;
  std::string_view taboo_b;
  std::string_view motivation;
  std::string_view lack;
  std::string_view ghost;
  std::string_view flaw;
  std::string_view idle_behavior;
  std::string_view voice_style;
  std::string_view sentence_pattern;
  std::string_view speech_tempo;
};

// Expands a spec into the full character object. Keys without a spec field get a fixed neutral
// value, such as 未指定 or an empty string, so each character has the same set of keys. The two lists
// are taken by value and moved in.
ordered_json character(const CharacterSpec& spec, ordered_json active_wounds,
                       ordered_json relationships) {
  ordered_json value = ordered_json::object();
  value["name"] = spec.name;
  value["gender"] = "未指定";
  value["age"] = "未指定";
  value["role"] = spec.role;
  value["description"] = spec.description;
  value["appearance"] = "";
  value["personality"] = spec.personality;
  value["background"] = spec.background;
  value["public_profile"] = spec.public_profile;
  value["hidden_profile"] = spec.hidden_profile;
  // Written as JSON null: the key is present, but no chapter is set for the reveal.
  value["reveal_chapter"] = nullptr;
  value["mental_state"] = spec.mental_state;
  value["mental_state_reason"] = spec.mental_state_reason;
  value["core_belief"] = spec.core_belief;
  value["moral_taboos"] = ordered_json::array({spec.taboo_a, spec.taboo_b});
  value["core_motivation"] = spec.motivation;
  value["inner_lack"] = spec.lack;
  value["ghost"] = spec.ghost;
  // want and need repeat the text of core_motivation and inner_lack, so one spec field feeds two
  // keys in each case.
  value["want"] = spec.motivation;
  value["need"] = spec.lack;
  value["flaw"] = spec.flaw;
  value["verbal_tic"] = "";
  value["idle_behavior"] = spec.idle_behavior;
  value["voice_profile"] = ordered_json{{"style", spec.voice_style},
                                        {"sentence_pattern", spec.sentence_pattern},
                                        {"speech_tempo", spec.speech_tempo},
                                        {"metaphors", ordered_json::array()},
                                        {"catchphrases", ordered_json::array()}};
  value["active_wounds"] = std::move(active_wounds);
  value["relationships"] = std::move(relationships);
  return value;
}

// Four neutral micro-beats of equal share: the beat writer writes a keyless
// chapter beat by beat, each beat with the neutral sample prose.
ordered_json outline_partition_atoms() {
  ordered_json atoms = ordered_json::array();
  const char* const kSteps[] = {"开场：交代处境", "推进：事件展开", "转折：局势变化",
                                "收束：留下余韵"};
  // Raised before it is used, so ids run from b1 to b4 and "beat" from 1 to 4.
  int index = 0;
  for (const char* step : kSteps) {
    ++index;
    // For the first step this gives id "b1", beat 1 and the step text both as the goal and inside
    // the intent. Equal weights give equal shares, and four beats of 600 ask for 2400 words in
    // all.
    atoms.push_back(
        ordered_json{{"id", "b" + std::to_string(index)},
                     {"intent", std::string("示例节拍，") + step + "，不引入新的名字与设定。"},
                     {"goal", step},
                     {"beat", index},
                     {"weight", 1.0},
                     {"focus", "sensory"},
                     {"target_words", 600}});
  }
  return ordered_json{{"atoms", atoms}, {"note", "示例：未配置模型，按四个中性节拍推进。"}};
}

// Three sample characters: a lead, an ally and an opponent. The second and third point at the
// first through a relationship target that repeats the name 示例人物甲, so renaming the lead means
// changing both targets. The lead comes first and lists no relationships, which keeps each target
// pointing at an entry already in the list.
ordered_json characters() {
  ordered_json list = ordered_json::array();
  // The only character with an active wound; the other two pass an empty array, so the key is
  // present for them as well.
  list.push_back(
      character({"示例人物甲",
                 "主角",
                 "示例：推动主线的核心人物，其选择决定故事方向。",
                 "谨慎、有责任感，面对压力时倾向先扛下来。",
                 "背景待作者补充，此处只保留结构位置。",
                 "在外人眼中可靠、守规矩。",
                 "",
                 "承压",
                 "目标与现实条件之间存在落差。",
                 "承诺过的事必须有交代。",
                 "不牺牲无辜者换取目标",
                 "不背弃已经做出的承诺",
                 "完成一个对自己重要的目标",
                 "学会在必要时向他人求助",
                 "一次未能兑现的承诺留下的阴影",
                 "习惯独自承担，不愿暴露弱点",
                 "思考时会反复整理手边的物品",
                 "克制",
                 "短句",
                 "normal"},
                ordered_json::array({ordered_json{{"description", "一次失败带来的自我怀疑"},
                                                  {"trigger", "再次面对相似的选择"},
                                                  {"effect", "决策变得迟疑"}}}),
                ordered_json::array()));
  // The empty string after the public profile is the hidden profile. It has to stay as a
  // placeholder, or the values after it would shift by one field.
  list.push_back(character({"示例人物乙",
                            "盟友",
                            "示例：与核心人物形成合作关系的人物，提供帮助也带来分歧。",
                            "观察仔细，表态前会先试探对方。",
                            "背景待作者补充，此处只保留结构位置。",
                            "给人的印象是友善而有所保留。",
                            "",
                            "观望",
                            "尚未确定是否值得完全投入合作。",
                            "信任需要用行动证明。",
                            "不出卖同伴",
                            "不利用对方的弱点",
                            "找到可以信任的合作对象",
                            "愿意先付出信任",
                            "曾因轻信而付出代价",
                            "习惯保留底牌，容易引起误会",
                            "说话前会停顿片刻",
                            "谨慎",
                            "反问",
                            "normal"},
                           ordered_json::array(),
                           ordered_json::array({ordered_json{
                               {"target", "示例人物甲"},
                               {"relation", "合作"},
                               {"description", "在共同目标下合作，但对做法存在分歧。"}}})));
  // The only one with text in the hidden profile and a tempo other than "normal", so the sample
  // shows both fields in use.
  list.push_back(character(
      {"示例人物丙",
       "对立角色",
       "示例：站在核心人物对立面的人物，代表故事的主要阻力。",
       "目标明确，行事强硬，不轻易让步。",
       "背景待作者补充，此处只保留结构位置。",
       "在公开场合维持着有序、可信的形象。",
       "其立场背后有尚未公开的理由，可在后续章节揭示。",
       "施压",
       "自身目标与核心人物的行动直接冲突。",
       "秩序比个人意愿更重要。",
       "不在公开场合失信",
       "不放弃已经确定的目标",
       "维持自己认定的秩序",
       "承认他人的选择同样有价值",
       "过去的混乱让其只相信掌控",
       "不容许任何偏离计划的变化",
       "习惯用手指轻敲桌面",
       "压迫",
       "命令式",
       "slow"},
      ordered_json::array(),
      ordered_json::array({ordered_json{{"target", "示例人物甲"},
                                        {"relation", "阻力"},
                                        {"description", "双方目标冲突，形成持续的对抗。"}}})));
  return ordered_json{{"characters", list}};
}

// Three places joined in a chain: start, turning point, consequence. The links run one way and the
// last place has none, so the chain ends there without a loop.
ordered_json locations() {
  auto location = [](std::string_view id, std::string_view name, std::string_view type,
                     std::string_view description, ordered_json connections) {
    ordered_json value = ordered_json::object();
    value["id"] = id;
    value["name"] = name;
    value["type"] = type;
    value["description"] = description;
    // Null for each place: the sample is flat, with no place inside another.
    value["parent_id"] = nullptr;
    value["connections"] = std::move(connections);
    return value;
  };
  // Returns an array of one link, ready to be passed as a place's connections.
  auto link = [](std::string_view target, std::string_view description) {
    return ordered_json::array(
        {ordered_json{{"target", target}, {"relation", "通往"}, {"description", description}}});
  };
  ordered_json list = ordered_json::array();
  // The link names its target by display name, not by id: 示例转折地点 must equal the name of the next
  // entry, so rename the two together.
  list.push_back(location("location_starting_point", "示例起始地点", "区域",
                          "示例：故事开始的地方，人物在这里面对最初的问题。",
                          link("示例转折地点", "人物离开起点后前往转折发生的地方。")));
  list.push_back(location("location_turning_point", "示例转折地点", "场所",
                          "示例：人物在这里做出关键选择，局面由此改变。",
                          link("示例承压地点", "选择之后，人物前往承担结果的地方。")));
  list.push_back(location("location_consequence_point", "示例承压地点", "区域",
                          "示例：人物在这里承受选择的结果并面对新的压力。", ordered_json::array()));
  return ordered_json{{"locations", list}};
}

// Offers three options that share one set of keys and have distinct ids, so a choice among them
// can be told by id.
ordered_json main_plot_options() {
  auto option = [](std::string_view id, std::string_view type, std::string_view title,
                   std::string_view logline, std::string_view conflict, std::string_view hook) {
    // Each inner pair starts with a string, so the braces produce an object with the keys in this
    // order.
    return ordered_json{{"id", id},
                        {"type", type},
                        {"title", title},
                        {"logline", logline},
                        {"core_conflict", conflict},
                        {"starting_hook", hook}};
  };
  ordered_json list = ordered_json::array();
  list.push_back(option("mock_option_goal_pressure", "目标压力型", "目标被迫提前（示例）",
                        "示例：主角的目标因外部变化被迫提前，必须在准备不足时行动。",
                        "时间压力与准备不足之间的矛盾。", "一个消息让原定计划无法按期进行。"));
  list.push_back(option("mock_option_relationship_tension", "关系张力型", "信任需要代价（示例）",
                        "示例：主角需要与他人合作才能推进，而建立信任本身需要付出代价。",
                        "合作的必要与信任的代价之间的矛盾。",
                        "一次合作请求要求人物先交出重要的东西。"));
  list.push_back(option("mock_option_rule_boundary", "规则边界型", "规则露出裂缝（示例）",
                        "示例：主角发现既有规则存在漏洞，利用它会带来收益，也会带来风险。",
                        "遵守规则与突破规则之间的矛盾。",
                        "一次例外情况让规则的漏洞第一次暴露出来。"));
  return ordered_json{{"plot_options", list}};
}

// Five stages in story order, wrapped with the overview, ending and conflict under a single
// "plot_outline" key.
ordered_json plot_outline() {
  // The range is plain text, not numbers; nothing here checks that the stages fit together.
  auto stage = [](std::string_view phase, std::string_view label, std::string_view range,
                  std::string_view summary, std::initializer_list<std::string_view> goals) {
    ordered_json value = ordered_json{
        {"phase", phase}, {"label", label}, {"range_percent", range}, {"summary", summary}};
    value["key_goals"] = ordered_json::array();
    for (auto goal : goals) value["key_goals"].push_back(goal);
    return value;
  };
  ordered_json stages = ordered_json::array();
  // The ranges meet at 15, 40, 70 and 90 and together run from 1% to 100%. Moving one boundary
  // means editing the two stages that share it.
  stages.push_back(stage("opening", "开篇阶段", "1-15%",
                         "示例：建立人物现状与核心问题，给出第一次选择。",
                         {"交代现状", "引出核心问题", "完成第一次选择"}));
  stages.push_back(stage("development", "发展阶段", "15-40%",
                         "示例：人物开始行动，阻力逐步显现并升级。",
                         {"推进目标", "引入主要阻力", "建立合作关系"}));
  stages.push_back(stage("deepening", "深化阶段", "40-70%",
                         "示例：代价变得具体，人物的信念受到考验。",
                         {"揭示代价", "加深关系张力", "暴露信念缺口"}));
  stages.push_back(stage("climax", "高潮阶段", "70-90%",
                         "示例：各方矛盾集中爆发，人物做出决定性的选择。",
                         {"矛盾集中", "做出决定", "承担后果"}));
  stages.push_back(stage("ending", "收尾阶段", "90-100%",
                         "示例：处理选择的结果，回应开篇提出的核心问题。",
                         {"收束线索", "回应核心问题", "确立新的平衡"}));
  ordered_json outline = ordered_json::object();
  // Adjacent literals join with nothing between them, so a piece that starts with 。 closes the
  // sentence before it. The result is a single paragraph without line breaks.
  outline["main_story_overview"] =
      "（示例总纲）故事从主角的现状写起：一个需要回应的问题打破了原有的平衡，人物被迫做出第一次选择"
      "。随后人物开始行动，"
      "在推进目标的过程中遇到逐步升级的阻力，并与他人建立起既合作又有分歧的关系。随着行动深入，解决"
      "问题所需的代价"
      "变得具体，人物原有的信念受到考验，不得不重新衡量目标的意义。各方矛盾在后期集中爆发，人物在代"
      "价面前做出决定性"
      "的选择，并承担由此带来的后果。最终，故事处理选择的结果，回应开篇提出的核心问题，人物与周围的"
      "关系形成新的平衡。"
      "具体人物、设定与事件由作者在配置模型后生成或自行填写。";
  outline["stage_plan"] = stages;
  outline["expected_ending"] = "人物承担选择的结果，核心问题得到回应，形成新的平衡。";
  outline["core_conflict"] = "人物的目标与实现目标所需付出的代价之间的矛盾。";
  return ordered_json{{"plot_outline", outline}};
}

// The same review whatever the chapter says: the prompt is not looked at, and both the summary and
// the issue state that this is a simulated result.
ordered_json chapter_review() {
  // Used twice, in the single issue and in the top-level list, so the two stay worded alike.
  const std::string_view suggestion = "配置真实模型后重新执行 AI 审阅。";
  ordered_json value = ordered_json::object();
  value["status"] = "reviewed";
  // A constant, not a measurement; it does not change with the text under review.
  value["score"] = 75;
  value["summary"] = "本地模拟审阅只验证结构契约，真实质量判断需要配置 LLM。";
  value["issues"] =
      ordered_json::array({ordered_json{{"severity", "suggestion"},
                                        {"location", "全文"},
                                        {"description", "当前为无密钥环境的结构化模拟结果。"},
                                        {"suggestion", suggestion}}});
  value["suggestions"] = ordered_json::array({suggestion});
  return value;
}

// The strict initial-knowledge contract admits no other keys; the mock
// locks a neutral premise and asserts no facts.
ordered_json premise_lock() {
  ordered_json value = ordered_json::object();
  value["premise_lock"] =
      "示例：以作者给出的书名与设定为准，主线围绕主角的目标、阻力与选择展开，具体情节待配置真实模型"
      "后生成。";
  // An empty list rather than a missing key, so a reader of the answer finds "facts" and nothing
  // in it.
  value["facts"] = ordered_json::array();
  return value;
}

// Brings together the top-level keys of several answers above, each empty in its own type: arrays
// for lists, objects for nested shapes. Only "style" has content. A caller looking for one of
// these keys finds the right type with nothing to import.
ordered_json default_answer() {
  ordered_json value = ordered_json::object();
  value["characters"] = ordered_json::array();
  value["locations"] = ordered_json::array();
  value["style"] = kStyleText;
  value["worldbuilding"] = ordered_json::object();
  value["parts"] = ordered_json::array();
  value["plot_options"] = ordered_json::array();
  value["plot_outline"] = ordered_json::object();
  return value;
}

// The single way out for JSON answers in these functions, which keeps their formatting the same.
std::string compact(const ordered_json& value) { return json_text::dump(value, {.compact = true}); }

}  // namespace

// Maps each intent to its answer. Style, prose and script come back as plain text, the rest as
// JSON. The switch has no default label, so a compiler that checks enum switches can point out an
// intent added without a case.
std::string mock_intent_answer(MockIntent intent) {
  switch (intent) {
    case Intent::kPremiseLock:
      return compact(premise_lock());
    case Intent::kMainPlotOptions:
      return compact(main_plot_options());
    case Intent::kPlotOutline:
      return compact(plot_outline());
    case Intent::kMacroPlan:
      return compact(macro_plan());
    case Intent::kWorldbuilding:
      return compact(worldbuilding());
    case Intent::kCharacters:
      return compact(characters());
    case Intent::kLocations:
      return compact(locations());
    case Intent::kChapterReview:
      return compact(chapter_review());
    case Intent::kStyle:
      return std::string(kStyleText);
    case Intent::kProse:
      return std::string(kProseText);
    case Intent::kScript:
      return std::string(kScriptText);
    case Intent::kOutlinePartition:
      return compact(outline_partition_atoms());
    // Outline points have no sample of their own: both cases leave the switch and receive the
    // mostly empty default object.
    case Intent::kOutlinePoints:
    case Intent::kDefault:
      break;
  }
  return compact(default_answer());
}

// An act's chapter plan asked in other words (an author's own node): the
// "chapters" list with its hand-over fields. Checked before the intents,
// as an act context quotes the cast and would read as a characters prompt.
static bool asks_for_act_chapter_plan(const domain::Prompt& prompt) {
  // System and user text are searched as one, since the requested keys may stand in either. The
  // text is not lower-cased, so the keys must appear exactly as spelled here.
  const std::string text = prompt.system() + "\n" + prompt.user();
  // Both are required: "chapters" alone is too common a key to tell an act's plan from other
  // requests.
  return contains(text, "\"chapters\"") && contains(text, "handoff_to_next");
}

// The three simulated readers' feedback. The reader prompt quotes the book's
// world and cast as context, so it is told apart by the keys it asks for,
// before the intents.
static bool asks_for_reader_feedback(const domain::Prompt& prompt) {
  const std::string text = prompt.system() + "\n" + prompt.user();
  // The pair marks the request here too; either key alone leaves the prompt to the intent rules.
  return contains(text, "\"feedbacks\"") && contains(text, "churn_risk");
}

// Neutral sample feedback, marked as such: no reader has read anything.
static std::string reader_feedback_sample() {
  // One entry per persona, identical but for the persona key, so the sample favours no reader over
  // another.
  ordered_json feedbacks = ordered_json::array();
  for (const char* persona : {"hardcore", "casual", "nitpicker"}) {
    // The braces hold pairs that start with a string, so push_back adds one object. array() is
    // spelled out for the empty lists because empty braces would not give an empty array.
    feedbacks.push_back(
        {{"persona", persona},
         {"scores",
          {{"suspense_retention", 50},
           {"thrill_score", 50},
           {"churn_risk", 50},
           {"emotional_resonance", 50}}},
         {"one_line_verdict", "示例：未配置模型，这是中性的示例反馈。"},
         {"highlights", ordered_json::array()},
         {"pain_points", ordered_json::array()},
         {"suggestions", ordered_json::array({"示例：配置模型后重新运行读者模拟。"})}});
  }
  // The overall score repeats the 50 of the single scores by hand; it is not computed from them.
  return compact({{"feedbacks", feedbacks},
                  {"overall_readability", 50},
                  {"chapter_hook_strength", "medium"},
                  {"pacing_verdict", "示例：未配置模型，未评估节奏。"}});
}

// A rendered node sent through the plain client as one text keeps its own
// system text under "[System]" and its user text under "[User]": the node is
// told by those, not by the client's generic system text.
static std::optional<domain::Prompt> node_prompt_inside(const domain::Prompt& prompt) {
  // Both heads include their line breaks, so the halves cut out below carry neither the marker nor
  // the breaks around it.
  constexpr std::string_view kSystemHead = "[System]\n";
  constexpr std::string_view kUserHead = "\n\n[User]\n";
  const std::string& text = prompt.user();
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test. A marker further inside the text does not count.
  if (text.rfind(kSystemHead, 0) != 0) return std::nullopt;
  // Takes the first user head, so a later one stays part of the user text.
  const std::size_t user_at = text.find(kUserHead);
  if (user_at == std::string::npos) return std::nullopt;
  try {
    // Example: "[System]\nA\n\n[User]\nB" has its user head at 10. The system half is the 1
    // character from 9, "A", and the user half starts at 10 + 9 = 19, "B".
    return domain::Prompt(text.substr(kSystemHead.size(), user_at - kSystemHead.size()),
                          text.substr(user_at + kUserHead.size()));
  } catch (const std::invalid_argument&) {
    // Turned into "no node" so that build goes on to its later rules and still gives an answer.
    return std::nullopt;  // a blank half: no node of ours
  }
}

// A built-in node is answered in its own output shape; the intent rules
// answer every other prompt (an author's own node, the connection test).
std::string MockResponseFactory::build(const domain::Prompt& prompt) const {
  // The checks run from most to least specific. A known node must be caught first, because its
  // text often quotes material that the intent rules would take for another request.
  if (const auto node = mock_node_of(prompt)) return mock_node_answer(*node, prompt);
  if (const auto inner = node_prompt_inside(prompt)) {
    // The inner prompt is passed on, not the outer one: the answer's shape can depend on the
    // prompt's text, and that should be the node's own.
    if (const auto node = mock_node_of(*inner)) return mock_node_answer(*node, *inner);
  }
  // Borrows the built-in node's answer by its key, so an author's own act plan gets the same
  // shape.
  if (asks_for_act_chapter_plan(prompt)) return mock_node_answer("planning-act", prompt);
  if (asks_for_reader_feedback(prompt)) return reader_feedback_sample();
  // The last resort covers whatever is left: an unrecognised prompt ends in the default object, so
  // build returns an answer for it too.
  return mock_intent_answer(detect_intent(prompt));
}

}  // namespace vellumor::llm
