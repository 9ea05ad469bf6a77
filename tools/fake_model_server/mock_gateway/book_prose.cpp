/*
 * Writes filler prose by drawing sentence patterns and phrases from fixed lists until the counted
 * words reach the wanted number, and reads that number out of a prompt. One generator runs through
 * a whole text, so every draw shifts all later ones: the order of the draws is part of what a seed
 * means.
 */
#include "fake_model_server/mock_gateway/book_prose.h"

#include <array>
#include <string_view>

#include "common/text/word_count.h"

namespace vellumor::fake_model {

namespace {

// The size and order of these lists decide what a draw picks, so adding, removing or moving an
// entry changes the text that existing seeds give.
constexpr std::array<std::string_view, 8> kPeople = {"沈砚",   "林晚",   "老周", "阿禾",
                                                     "顾长风", "许三娘", "小满", "陈掌柜"};
constexpr std::array<std::string_view, 10> kPlaces = {
    "渡口",       "旧仓库",     "茶馆后院", "河堤",     "祠堂",
    "码头的棚屋", "城南的药铺", "山道",     "县衙门口", "船舱"};
constexpr std::array<std::string_view, 10> kThings = {
    "一封没有落款的信", "半截铜钥匙", "账本",   "油灯",     "旧船票",
    "一包草药",         "断了弦的琴", "木匣子", "一枚私印", "湿透的斗笠"};
constexpr std::array<std::string_view, 8> kWeather = {
    "雨下了一整夜", "河面上起了雾",     "风从北边刮过来",       "天刚蒙蒙亮",
    "日头偏西",     "檐下的灯笼还亮着", "远处传来打更的梆子声", "潮水退得很慢"};
constexpr std::array<std::string_view, 10> kActs = {
    "把门闩轻轻放下", "翻过那页泛黄的纸",   "往炉子里添了块炭",   "蹲下身去看地上的脚印",
    "把茶碗推到对面", "数了数袖子里的铜钱", "侧耳听着外头的动静", "将灯芯拨亮了些",
    "拧干了衣角的水", "在桌面上画了一道线"};
constexpr std::array<std::string_view, 10> kLines = {
    "这件事拖不得了",      "你昨晚去了哪里",           "账对不上，差了三十两",
    "船明天一早就走",      "我只问一遍，信是谁给你的", "先别声张",
    "他不会回来了",        "钥匙不在我这儿",           "等雨停了再说",
    "你要是信我，就跟我走"};
constexpr std::array<std::string_view, 8> kFeelings = {
    "心里一沉",       "没有作声", "眉头皱得更紧了", "手指停在半空",
    "笑了一下又收住", "喉咙发干", "只觉得背后发凉", "把话咽了回去"};

// A small generator of its own, so that a seed writes the same text on every
// machine and library.
class Dice {
 public:
  // A zero state would stay zero through all the shifts, so the XOR moves the likely seed 0 away
  // from it.
  explicit Dice(std::uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ULL) {}
  // `bound` must be above 0. The remainder is taken in 64 bits before the cast, so the width of
  // size_t does not change the result.
  std::size_t below(std::size_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::size_t>(state_ % bound);
  }
  template <std::size_t N>
  std::string_view pick(const std::array<std::string_view, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Picks are independent, so a sentence may name the same person or place twice.
std::string sentence(Dice& dice) {
  std::string text;
  // The calls below are joined by the comma operator, which runs them left to right. Draws inside
  // one function's arguments would have no fixed order, and a seed could then write different
  // texts.
  const auto add = [&](std::string_view part) { text += part; };
  switch (dice.below(6)) {
    case 0:
      add(dice.pick(kWeather)), add("，"), add(dice.pick(kPeople)), add("还在"),
          add(dice.pick(kPlaces)), add("。");
      break;
    case 1:
      add(dice.pick(kPeople)), add(dice.pick(kActs)), add("，目光落在"), add(dice.pick(kThings)),
          add("上。");
      break;
    case 2:
      add("“"), add(dice.pick(kLines)), add("。”"), add(dice.pick(kPeople)), add("说完，"),
          add(dice.pick(kActs)), add("。");
      break;
    case 3:
      add(dice.pick(kPeople)), add("听见这话，"), add(dice.pick(kFeelings)), add("。");
      break;
    case 4:
      add("从"), add(dice.pick(kPlaces)), add("到"), add(dice.pick(kPlaces)), add("，"),
          add(dice.pick(kPeople)), add("一路上都揣着"), add(dice.pick(kThings)), add("。");
      break;
    default:
      add("“"), add(dice.pick(kLines)), add("？”"), add(dice.pick(kPeople)), add("问。"),
          add(dice.pick(kPeople)), add(dice.pick(kFeelings)), add("。");
      break;
  }
  return text;
}

// Reads the digits after the first `marker`: "篇幅约 2500 字" gives 2500, while "2,500" would give 2.
// A missing marker, or one with no digit after it, gives 0.
std::size_t number_after(const std::string& text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  std::size_t value = 0;
  std::size_t index = at + marker.size();
  while (index < text.size() && text[index] == ' ') ++index;
  for (; index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
    value = value * 10 + static_cast<std::size_t>(text[index] - '0');
  }
  return value;
}

}  // namespace

std::string book_prose(std::size_t words, std::uint64_t seed) {
  Dice dice(seed);
  std::string prose;
  std::size_t written = 0;
  while (written < words) {
    if (!prose.empty()) prose += "\n\n";
    // Three to six sentences a paragraph. The inner loop also checks the count, so the text stops
    // inside a paragraph once it is long enough; 0 words gives an empty text.
    const std::size_t sentences = 3 + dice.below(4);
    for (std::size_t index = 0; index < sentences && written < words; ++index) {
      const std::string next = sentence(dice);
      written += static_cast<std::size_t>(text::count_words(next));
      prose += next;
    }
  }
  return prose;
}

std::size_t asked_prose_words(const domain::Prompt& prompt) {
  const std::size_t asked = number_after(prompt.user(), "篇幅约");
  if (asked > 0) return asked;
  // Also reached when the first marker names 0. The line break keeps a number that ends the system
  // text from running on into the user text.
  return number_after(prompt.system() + "\n" + prompt.user(), "目标约");
}

}  // namespace vellumor::fake_model
