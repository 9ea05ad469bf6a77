/*
 * Builds a fixed catalogue of HTTP path groups as JSON. Two constant tables hold the content:
 * lenses, and families that each point to a lens by its id. The builder walks both in table order,
 * turns each row into an object, and adds a schema version, the current time and some notes. It
 * reads no other state, so two answers differ only in their time.
 */
#include "application/narrative_engine/surface_catalog.h"

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"

namespace vellumor::application::narrative_engine {

namespace {

using nlohmann::ordered_json;

// Plain pointers to string literals, which live as long as the program; this lets the table below
// be constexpr and need no set-up at run time.
struct CatalogLens {
  const char* id;
  const char* title;
  const char* summary;
};

// The order here is the order in the answer. An `id` is the key that families refer to in their
// `lens`, so renaming one means changing its families too; "plot_structure", for example, is named
// by the families "plot_structure" and "chapter_elements".
constexpr CatalogLens kCatalogLenses[] = {
    {"narrative_engine", "叙事引擎聚合", "一书一页 / 单角一线等稳定读模型，对齐工作台多域数据。"},
    {"manuscript", "手稿与章", "章节 CRUD、审稿态、导出；作品列表与元数据。"},
    {"macrocosm", "世界观与圣经", "Bible、世界观表单、角色批量维护。"},
    {"plot_structure", "情节结构", "幕→章树、连续规划、故事线、弧光、场景导演、大纲延展。"},
    {"time_revision", "时间与版本", "双螺旋编年史、语义快照、检查点 HEAD/回滚、写作追溯。"},
    {"subtext", "潜文本与伏笔", "伏笔账本 CRUD，与 Bible/引擎状态协同。"},
    {"persona_voice", "人物与声线",
     "卡司图、角色锚点（心理/口癖/习惯动作）、正文对白语料、声纹样本、文风漂移、监控大盘。"},
    {"craft_quality", "工艺与可信", "六维守门、张力弹弓、宏观重构诊断、Anti-AI 扫描。"},
    {"knowledge_graph", "叙事知识与图谱", "故事知识库、三元组与推理证据链。"},
    {"engine_automation", "编排与自动化", "Autopilot DAG、异步 Jobs、上下文检索。"},
    {"platform", "平台与工程", "LLM 配置、提示词链、统计与扩展探测。"},
};

// The initializer_list members only refer to arrays kept elsewhere, and copying a family copies no
// elements. A family is therefore usable only while the object it was first initialised in exists,
// which is why the table has static storage.
struct CatalogFamily {
  const char* id;
  const char* lens;
  std::initializer_list<const char*> path_prefixes;
  std::initializer_list<const char*> client_modules;
  const char* backend_router_hint;
  const char* note_zh;
};

// Returns a pointer to the first row and writes the row count to `count`, since the pointer alone
// no longer carries the array's length. Callers borrow the table and must not free it.
const CatalogFamily* catalog_families(std::size_t& count) {
  // Static storage also extends the life of the arrays behind every braced path and module list;
  // in an automatic table they would end with the call and leave the returned pointer dangling.
  // The table is built once, on the first call. Nothing checks a `lens` against the lens table, so
  // a mistyped one would go out as written. Braced parts of the paths such as {novel_id} are plain
  // text that is never filled in here.
  static const CatalogFamily kFamilies[] = {
      {"narrative_engine_read",
       "narrative_engine",
       {"/novels/{novel_id}/narrative-engine/story-evolution",
        "/novels/{novel_id}/narrative-engine/persona-voice/{character_id}",
        "/novels/{novel_id}/workbench-context"},
       {"narrativeEngine", "useWorkbench（间接）"},
       "narrative_engine_routes, workbench_context_routes, query_service",
       "小说家向只读聚合与工作台 BFF；底层复用共享内存 / DB 降级。"},
      {"manuscript_novel_chapter",
       "manuscript",
       {"/novels", "/novels/{novel_id}", "/novels/{novel_id}/chapters", "/export/novel/{novel_id}",
        "/export/chapter/{chapter_id}"},
       {"novel", "chapter"},
       "novels.router, chapters.router, export.router",
       "作品与章节生命周期、统计、导出。"},
      {"macrocosm_bible_world",
       "macrocosm",
       {"/bible/novels/{novel_id}/bible", "/novels/{novel_id}/worldbuilding"},
       {"bible", "worldbuilding"},
       "bible.router, worldbuilding_routes",
       "圣经与世界观设定；时间轴笔记供编年史消费。"},
      {"plot_structure",
       "plot_structure",
       {"/novels/{novel_id}/structure", "/planning/", "/novels/{novel_id}/storylines",
        "/novels/{novel_id}/plot-arc", "/novels/{novel_id}/scene-director/analyze",
        "/novels/{novel_id}/outline/extend"},
       {"structure", "planning", "workflow"},
       "story_structure, continuous_planning_routes, generation.router",
       "幕章树、宏观/幕间规划、故事线与弧光。"},
      {"time_revision",
       "time_revision",
       {"/novels/{novel_id}/chronicles", "/novels/{novel_id}/snapshots",
        "/novels/{novel_id}/checkpoints", "/novels/{novel_id}/traces"},
       {"chronicles", "snapshot", "engineCore"},
       "chronicles, snapshot_routes, checkpoint_routes, trace_router",
       "纪事 × 快照 × 检查点 × 写作追溯。"},
      {"subtext_foreshadow",
       "subtext",
       {"/novels/{novel_id}/foreshadow-ledger"},
       {"foreshadow"},
       "foreshadow_ledger.router",
       "伏笔账本 CRUD。"},
      {"persona_voice_cast",
       "persona_voice",
       {"/novels/{novel_id}/cast", "/novels/{novel_id}/sandbox",
        "/novels/sandbox/generate-dialogue", "/novels/{novel_id}/voice/",
        "/novels/{novel_id}/monitor/"},
       {"cast", "sandbox", "voice", "voiceDrift", "monitor"},
       "cast, sandbox, voice, monitor",
       "卡司、对白沙盒、声纹与文风监控。"},
      {"craft_quality",
       "craft_quality",
       {"/novels/{novel_id}/guardrail/", "/novels/{novel_id}/chapters/{n}/review",
        "/novels/{novel_id}/writer-block/", "/novels/{novel_id}/macro-refactor/", "/anti-ai"},
       {"engineCore", "chapter", "tools", "anti-ai"},
       "checkpoint_routes, chapter_review, writer_block, macro_refactor, anti_ai_routes",
       "质检、审稿、张力工具、宏观手术、Anti-AI（独立前缀）。"},
      {"knowledge_story_kg",
       "knowledge_graph",
       {"/novels/{novel_id}/knowledge", "/knowledge-graph/"},
       {"knowledge", "knowledgeGraph"},
       "knowledge.router, knowledge_graph_routes",
       "叙事知识库与知识图谱推理。"},
      {"engine_automation",
       "engine_automation",
       {"/dag/", "/jobs/", "/novels/{novel_id}/context/retrieve", "/novels/{novel_id}/plan",
        "/autopilot/"},
       {"dag", "book", "workflow", "autopilot（若独立）"},
       "dag_router, novels/jobs, context_intelligence, generation, autopilot_routes",
       "DAG 编排、异步任务、上下文检索、自动规划入口。"},
      {"chapter_elements",
       "plot_structure",
       {"/chapters/{chapter_id}/elements", "/chapters/elements/"},
       {"chapterElement"},
       "chapter_element_routes",
       "章节元素（片场/要素）关联。"},
      {"narrative_entity_replay",
       "time_revision",
       {"/novels/{novel_id}/entities/{entity_id}/state"},
       {"tools"},
       "narrative_state.router",
       "实体在指定章节上的叙事重放状态。"},
      {"platform_settings",
       "platform",
       {"/settings/", "/llm-control", "/system/extensions-status"},
       {"settings", "llmControl"},
       "llm_settings, llm_control, system_routes",
       "模型配置、提示词工程、扩展探测。"},
      {"platform_stats_legacy",
       "platform",
       {"/api/stats", "/api/jobs"},
       {"stats", "book"},
       "stats_router (非 v1 前缀), legacy jobs",
       "旧版统计与任务根路径；与 v1 共存，迁移中。"},
  };
  count = std::size(kFamilies);
  return kFamilies;
}

ordered_json text_list(std::initializer_list<const char*> items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const char* item : items) list.push_back(item);
  return list;
}

}  // namespace

ordered_json build_surface_catalog_payload() {
  ordered_json lenses = ordered_json::array();
  for (const auto& lens : kCatalogLenses) {
    // Each inner pair starts with a string, so nlohmann reads the whole braced list as one object,
    // and the array gains one element per lens.
    lenses.push_back({{"id", lens.id}, {"title", lens.title}, {"summary", lens.summary}});
  }
  std::size_t family_count = 0;
  const CatalogFamily* families = catalog_families(family_count);
  ordered_json family_rows = ordered_json::array();
  // The index runs against the count set by catalog_families, so a new row in the table shows up
  // here without any change to the loop.
  for (std::size_t index = 0; index < family_count; ++index) {
    const auto& family = families[index];
    // The two lists need text_list because the JSON type is built here from text or arrays of its
    // own; the resulting rows own their strings and do not depend on the table.
    family_rows.push_back({{"id", family.id},
                           {"lens", family.lens},
                           {"path_prefixes", text_list(family.path_prefixes)},
                           {"client_modules", text_list(family.client_modules)},
                           {"backend_router_hint", family.backend_router_hint},
                           {"note_zh", family.note_zh}});
  }
  // The finished arrays are moved in, which avoids a deep copy of every row. The notes become an
  // array because their elements are plain strings, not pairs led by a key.
  return {{"schema_version", "1"},
          {"generated_at", timestamps::iso_utc_with_offset()},
          {"lenses", std::move(lenses)},
          {"families", std::move(family_rows)},
          {"notes_zh",
           {"路径均相对于 API 根 `/api/v1`，除非显式标注 legacy。",
            "能力族只是按视角的逻辑分组；具体操作以后端各路由组与前端各 API 模块为准。",
            "新增前端模块时：先在此登记族或扩展现有族，再实现后端路由。"}}};
}

}  // namespace vellumor::application::narrative_engine
