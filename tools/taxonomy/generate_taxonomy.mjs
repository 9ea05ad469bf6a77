#!/usr/bin/env node
// Writes the built-in genre taxonomy and the opening profiles from the phrase
// tables in genre_phrases.mjs, so the backend's YAML and the UI's copy never
// drift apart. Run by hand after editing the tables, then commit the output:
//
//   node tools/taxonomy/generate_taxonomy.mjs
//
// Outputs (paths from the repository root):
//   backend/shared/taxonomy/builtin_cn_v1.yaml
//   backend/shared/taxonomy/opening_pattern_profiles_cn_v1.yaml
//   frontend/src/taxonomy/builtin_cn_v1.json
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { primaryAliases, roots } from './genre_phrases.mjs'
import { toYaml } from './yaml_writer.mjs'

const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..')

// The part of a world tone before its first comma names the world; pressure
// and genre-rule lines quote it.
function toneHead(tone) {
  const cut = tone.indexOf('，')
  if (cut <= 0) throw new Error(`world tone without a leading clause: ${tone}`)
  return tone.slice(0, cut)
}

function withoutFullStop(text) {
  return text.endsWith('。') ? text.slice(0, -1) : text
}

function lines(...parts) {
  return parts.join('\n')
}

// The full wording every sub-theme shares; only its phrases and its root's
// circle, taboo and market track change.
function subThemeProfile(root, sub) {
  const head = toneHead(sub.tone)
  const pressure = `${head}、${sub.progress}`
  return {
    story_structure: lines(
      `开篇：${sub.opening}，第一屏必须亮出主角的具体处境、可争夺对象和第一层阻力。`,
      `发展：围绕${sub.progress}推进，每一轮都要让规则认知、人物关系、资源盘面或行动代价至少一项发生可见变化。`,
      `高潮：把${sub.climax}写成前面选择、资源、关系和伏笔共同挤压后的结果，用具体场景动作完成胜负、反转或情绪兑现。`,
      `结尾：${sub.ending}。`,
    ),
    pacing_control: lines(
      '小爽点：放在主角通过一次选择或行动解决近身麻烦、拿到局部线索或资源、识破一层限制、得到明确情绪反馈时。',
      `中爽点：当${sub.progress}完成一轮小闭环，人物位置、阵营关系、资源规模或规则认知出现可见变化时触发。`,
      `大爽点：集中放在${sub.climax}，必须回收前面铺过的选择、伏笔、关系压力和代价。`,
      `节奏原则：按「具体压力落场 → 主角做出选择 → 回报立刻可见 → 新代价抬高」推进；每轮压力都要来自${pressure}，不能只用分类名概括。`,
    ),
    writing_style: lines(
      `叙事：先写冲突场景、人物选择和行动结果，再补必要设定；每段说明都要能推动${sub.progress}或改变人物处境。`,
      `环境描写：围绕「${withoutFullStop(sub.tone)}」挑选物件、空间、制度或氛围细节，让读者看见它们如何制造压迫、机会或代价。`,
      `人物对话：让角色围绕${root.circle}里的利益、恐惧、亲密距离或立场冲突说话；同一场对话至少暴露一个目标、筹码或隐瞒信息。`,
    ),
    special_requirements: lines(
      `题材承诺：所有关键桥段必须同时兑现大类主要回报、主题世界观基调和「${root.track}」期待，不能只套通用爽点。`,
      '冲突要求：核心设定必须改变主角能做什么、不能做什么、通过什么拿资源、需要付出什么代价。',
      `人物要求：围绕${root.circle}建立阻力与回报，至少保留一个能长期施压、也能被阶段性反超的对照人物。`,
      `禁忌：${root.taboo}；同时避免设定只停留在背景介绍，必须进入行动、选择和后果。`,
      `题材细则：每次出现${pressure}相关要素，都要在后续转化为一次破局、反噬、误导或情绪兑现。`,
    ),
  }
}

// The shorter root-level wording. These four texts are part of the picker's
// search text, so they only use the root's own phrases.
function rootProfile(root) {
  return {
    story_structure: lines(
      `开篇：${root.opening}，第一屏交代主角处境与第一层阻力。`,
      `发展：围绕${root.progress}逐轮推进，每轮都带来可见变化。`,
      `高潮：以${root.climax}兑现前文积累的选择、伏笔与代价。`,
      `结尾：${root.ending}。`,
    ),
    pacing_control: lines(
      '小爽点：主角以一次选择或行动化解近身麻烦、拿到局部回报时。',
      `中爽点：${root.progress}完成一轮闭环、局面出现可见变化时。`,
      `大爽点：集中放在${root.climax}，回收前文铺垫。`,
      '节奏原则：按「压力 → 选择 → 回报 → 新代价」循环推进，不按固定字数切分。',
    ),
    writing_style: lines(
      '叙事：先写冲突与行动，再补必要设定。',
      '环境描写：挑选能体现本类世界基调的物件、空间与制度细节，让它们制造压迫、机会或代价。',
      `人物对话：围绕${root.circle}的利益与立场冲突展开。`,
    ),
    special_requirements: lines(
      `题材承诺：兑现「${root.track}」的核心期待。`,
      '冲突要求：核心设定必须划出能力边界与代价。',
      `人物要求：围绕${root.circle}建立阻力与回报。`,
      `禁忌：${root.taboo}。`,
      `题材细则：${root.progress}相关要素都要转化为后续情节推力。`,
    ),
  }
}

function taxonomyBundle() {
  return {
    schema_kind: 'vellumor.taxonomy_bundle',
    schema_version: 1,
    id: 'builtin_cn_v1',
    locale: 'zh-CN',
    domain: 'webnovel_market_cn',
    title: '中文网文大类 / 主题 / 赛道',
    description:
      '分面只挂在大类上，子主题只携带标签及其自身的世界观基调与写作原则；引擎路由统一使用分面 theme_agent_key。',
    facet_keys_semantics: {
      market_track: '平台市场赛道名称，显示为「赛道属性」，参与检索并写入节奏卡片的范围行。',
      world_tone: '世界观基调段落，写入表单的世界观预设；子主题的基调优先于大类。',
      theme_agent_key: '后端主题智能体的类型键，显示为「引擎大类」，不随请求发送。',
      search_blob: '以空格分隔的检索词，只参与检索文本。',
      writing_profile: '剧情结构、节奏把控、写作风格、特殊要求四段写作原则；子主题按键覆盖大类。',
    },
    roots: roots.map((root) => ({
      id: root.id,
      labels: { 'zh-CN': root.label },
      facets: {
        market_track: root.track,
        world_tone: root.tone,
        theme_agent_key: root.agent,
        search_blob: root.search,
        writing_profile: rootProfile(root),
      },
      children: root.children.map((sub) => ({
        id: `${root.id}.${sub.id}`,
        labels: { 'zh-CN': sub.label },
        facets: {
          world_tone: sub.tone,
          writing_profile: subThemeProfile(root, sub),
        },
      })),
    })),
  }
}

// Reference figures written with the data, not platform measurements; the
// `basis` line says so wherever the figures travel.
function metricSnapshot(root) {
  const [chapterChars, dialogueShare, scenes, hookChars, payoffEvery] = root.metrics
  return {
    basis: '编写参考值，非平台实测统计',
    chapter_chars: chapterChars,
    dialogue_share: dialogueShare,
    scenes_per_chapter: scenes,
    first_hook_within_chars: hookChars,
    small_payoff_every_chapters: payoffEvery,
  }
}

function rhythmConstraints(root, progress) {
  const [, , , hookChars, payoffEvery, arc] = root.metrics
  return {
    first_hook_within_chars: hookChars,
    first_payoff_by_chapter: 1,
    small_payoff_every_chapters: payoffEvery,
    arc_length_chapters: arc,
    exposition_limit: '单段设定说明不超过三句，且必须紧贴人物行动',
    escalation: `每轮压力来自${progress}，回报兑现后立即抬高新代价`,
  }
}

function openingProfile(root, phrases) {
  return {
    reader_promise: [
      ...root.promises,
      `${phrases.progress}持续推进，每一轮都有可见回报`,
      `${phrases.climax}在前文积累后集中兑现`,
    ],
    opening_mechanism: {
      entry_scene: phrases.opening,
      world_anchor: toneHead(phrases.tone),
      core_hook: root.hook,
      first_payoff: root.firstPayoff,
      long_line: phrases.ending,
    },
    rhythm_constraints: rhythmConstraints(root, phrases.progress),
    metric_snapshot: metricSnapshot(root),
  }
}

function openingProfileBundle() {
  const profiles = {}
  const primaryDefaults = {}
  for (const root of roots) {
    profiles[root.label] = Object.fromEntries(root.children.map((sub) => [sub.label, openingProfile(root, sub)]))
    primaryDefaults[root.label] = openingProfile(root, root)
  }
  return {
    schema_kind: 'vellumor.opening_pattern_profiles',
    schema_version: 1,
    id: 'opening_pattern_profiles_cn_v1',
    locale: 'zh-CN',
    taxonomy_bundle: 'builtin_cn_v1',
    description: '按大类与网文主题给出开篇画像：读者承诺、开篇机制、节奏约束与参考指标；别名把常见的大类异名指向大类。',
    profiles,
    primary_defaults: primaryDefaults,
    primary_aliases: primaryAliases,
  }
}

// Table mistakes that would only show later as a wrong pick or a lost profile.
function checkTables() {
  const labels = new Set()
  for (const root of roots) {
    for (const name of [root.label, ...root.children.map((sub) => sub.label)]) {
      if (labels.has(name)) throw new Error(`label used twice: ${name}`)
      labels.add(name)
    }
  }
  const rootLabels = new Set(roots.map((root) => root.label))
  for (const [alias, target] of Object.entries(primaryAliases)) {
    if (labels.has(alias)) throw new Error(`alias shadows a label: ${alias}`)
    if (!rootLabels.has(target)) throw new Error(`alias ${alias} points at no root: ${target}`)
  }
}

function write(relativePath, text) {
  const path = join(repoRoot, relativePath)
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, text)
  console.log(`wrote ${relativePath}`)
}

const generatedNote = '# Generated by tools/taxonomy/generate_taxonomy.mjs from its phrase tables; edit those and re-run.\n'

checkTables()
const bundle = taxonomyBundle()
write('backend/shared/taxonomy/builtin_cn_v1.yaml', generatedNote + toYaml(bundle))
write('backend/shared/taxonomy/opening_pattern_profiles_cn_v1.yaml', generatedNote + toYaml(openingProfileBundle()))
write('frontend/src/taxonomy/builtin_cn_v1.json', `${JSON.stringify(bundle, null, 2)}\n`)
