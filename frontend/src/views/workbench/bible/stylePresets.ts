/**
 * The six built-in style conventions an author can lock for a book, and how a stored style text is
 * recognised as one of them (for the card's label and icon, and to preselect it in the picker).
 */

export interface StylePreset {
  value: string
  label: string
  icon: string
  aliases: readonly string[]
  keywords: readonly string[]
  body: string
}

export const STYLE_PRESETS: readonly StylePreset[] = [
  {
    value: 'xianxia_hot',
    label: '修仙·升级打脸',
    icon: '仙',
    aliases: ['修仙爽文', '修仙', '仙侠', '古典仙侠'],
    keywords: ['仙门', '道统', '因果', '轮回', '修真', '山海', '天道', '古典'],
    body: '【文风公约·修仙爽文】第三人称有限视角；节奏快，章末留钩。冲突外化，升级与打脸交替；系统/机缘仅作推进器，忌说明书式设定堆砌。对话口语化，战斗场面分镜清晰。禁止圣母拖戏、禁止同一信息重复三章。',
  },
  {
    value: 'cyberpunk',
    label: '赛博·冷峻群像',
    icon: '械',
    aliases: ['赛博朋克', '赛博', '冷峻群像'],
    keywords: ['巨企', '义体', '信息战', '冷色调', '科技', '道德灰度'],
    body: '【文风公约·赛博朋克】冷色调叙事；巨企、义体、信息战为舞台。短句与名词堆叠营造窒息感，偶用长句收束情绪。科技细节服务情节，不炫技。道德灰度，反派有动机。禁止中二口号滥用。',
  },
  {
    value: 'mystery',
    label: '悬疑·线索回收',
    icon: '疑',
    aliases: ['悬疑', '线索回收', '推理'],
    keywords: ['线索', '伏笔', '反转', '调查', '真凶', '信息控制'],
    body: '【文风公约·悬疑】视角控制信息：读者与主角同步知情。伏笔显性埋、合理回收；反转需前文有锚点。节奏张弛：调查—受挫—突破。环境描写参与氛围，不单为写景。禁止机械降神、禁止真凶无铺垫。',
  },
  {
    value: 'urban_power',
    label: '都市·爽点直给',
    icon: '都',
    aliases: ['都市爽文', '都市', '爽点直给'],
    keywords: ['强代入', '身份反转', '资源碾压', '职场', '家族线', '反馈'],
    body: '【文风公约·都市爽文】强代入、强反馈；身份反转与资源碾压要「事出有因」。职场/家族线可并行，主线不漂移。对话带梗但不过密。感情线服务主线时可写，忌喧宾夺主。禁止连续水文复盘。',
  },
  {
    value: 'xuanhuan_epic',
    label: '玄幻·热血史诗',
    icon: '玄',
    aliases: ['玄幻', '热血史诗', '史诗'],
    keywords: ['世界观分层', '地图', '势力', '战斗', '成长', '群像', '战力'],
    body: '【文风公约·玄幻】世界观分层展开，地图与势力随剧情解锁。战斗有代价与成长。群像可有配角弧，主角动机始终清晰。辞藻可华丽但句意须清。禁止战力崩坏、禁止无限叠盒子无剧情。',
  },
  {
    value: 'romance_sweet',
    label: '言情·甜宠克制',
    icon: '情',
    aliases: ['言情甜宠', '言情', '甜宠'],
    keywords: ['情绪细腻', '误会', '甜', '亲密戏', '恋爱', '双方'],
    body: '【文风公约·言情甜宠】情绪细腻，误会不过三；甜与爽点交替。双方有独立人格与目标，不单为恋爱工具人。亲密戏点到为止、平台合规。禁止为虐而虐、禁止降智推动剧情。',
  },
]

const MIN_MATCH_SCORE = 45
const PREFIX_LENGTH = 30
const PREVIEW_LENGTH = 50

const chars = (text: string) => Array.from(text)
const normalise = (text: string) => text.replace(/\s+/gu, '')

const CONVENTION_HEAD = /^【文风公约[·:：-]?([^】]*)】/u
const LEADING_STYLE = /^文风(?:承袭|采用|偏向|定位)?([^：:；;，,。]{2,12})(?:[：:；;，,。]|$)/u

/** The label a text gives itself: the head "【文风公约·…】", or the few characters after a leading "文风". */
export function ownStyleLabel(text: string): string {
  const normalised = normalise(text)
  const head = CONVENTION_HEAD.exec(normalised)
  if (head) return head[1] ?? ''
  const leading = LEADING_STYLE.exec(normalised)
  return leading ? (leading[1] ?? '') : ''
}

export function presetScore(preset: StylePreset, text: string): number {
  const normalised = normalise(text)
  if (!normalised) return 0
  const body = normalise(preset.body)
  if (normalised === body) return 1000
  if (normalised.startsWith(chars(body).slice(0, PREFIX_LENGTH).join(''))) return 900
  const label = normalise(ownStyleLabel(text))
  let score = 0
  for (const alias of preset.aliases) {
    if (label.includes(alias)) score += 120
    if (normalised.includes(alias)) score += 45
  }
  for (const keyword of preset.keywords) if (normalised.includes(keyword)) score += 18
  return score
}

/** The best-scoring preset (the earlier one on a tie), or undefined when none reaches the floor. */
export function matchStylePreset(text: string | null | undefined): StylePreset | undefined {
  let best: StylePreset | undefined
  let bestScore = 0
  for (const preset of STYLE_PRESETS) {
    const score = presetScore(preset, text ?? '')
    if (score > bestScore) {
      best = preset
      bestScore = score
    }
  }
  return bestScore >= MIN_MATCH_SCORE ? best : undefined
}

export const findStylePreset = (value: string | null | undefined): StylePreset | undefined =>
  STYLE_PRESETS.find((preset) => preset.value === value)

/** The card preview: the first clause after the convention head, cut to fifty characters. */
export function presetPreview(body: string): string {
  const head = /^【文风公约·[^】]*】/u.exec(body)
  if (!head) return chars(body).slice(0, PREVIEW_LENGTH).join('') + '…'
  const rest = body.slice(head[0].length)
  const end = rest.search(/[。；]/u)
  const clause = (end < 0 ? rest : rest.slice(0, end)).trim()
  const letters = chars(clause)
  return letters.length > PREVIEW_LENGTH ? letters.slice(0, PREVIEW_LENGTH).join('') + '…' : clause
}
