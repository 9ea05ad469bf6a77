/*
 * Turns knowledge triples into sentences, embeds them and keeps them in one collection per novel,
 * with the triple's fields as payload. Both ways of indexing share the same id, sentence and
 * payload helpers, and payload_text exposes their result so that a caller can compare it with what
 * indexed_payloads reports and embed only what differs. Indexing creates the collection when
 * needed; searches and deletes leave a novel without one as it is. The two searches differ in
 * their score scale and in how many hits they fetch.
 */
#include "application/indexing/triple_indexing_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/indexing/indexing_checks.h"
#include "common/json/json_fields.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/ports/embedding_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::application {

namespace {

auto& triple_indexing_service_log() {
  static auto instance = logging::get_logger("application.indexing.triples");
  return instance;
}

// A member that counts as given: not absent, null, "", 0 or false.
const nlohmann::json* given(const nlohmann::json& map, const char* key) {
  // On JSON that is not an object, find returns end(), so the member counts as not given.
  auto found = map.find(key);
  if (found == map.end() || found->is_null()) return nullptr;
  if ((found->is_string() && found->get<std::string>().empty()) ||
      (found->is_number() && found->get<double>() == 0) ||
      (found->is_boolean() && !found->get<bool>())) {
    return nullptr;
  }
  // Points into `map`, so it is valid only while the caller's JSON lives unchanged.
  return &*found;
}

// A number becomes its JSON text, so 42 gives "42". An id that does not count as given falls
// through to the next key: id 0 with triple_id "t9" gives "t9". An empty result means the triple
// has no usable id.
std::string triple_id_of(const nlohmann::json& triple) {
  if (const nlohmann::json* id = given(triple, "id"))
    return id->is_string() ? id->get<std::string>() : id->dump();
  if (const nlohmann::json* id = given(triple, "triple_id"))
    return id->is_string() ? id->get<std::string>() : id->dump();
  return "";
}

// Null for other types, in which case the sentence gets no label for that side.
const char* type_label(const std::string& type) {
  if (type == "character") return "角色:";
  if (type == "location") return "地点:";
  if (type == "item") return "道具:";
  return nullptr;
}

// Stored payloads are later compared as dumped text, so adding a key or changing a default here
// makes stored points look changed and be embedded again.
nlohmann::ordered_json payload_of(const nlohmann::json& triple, const std::string& triple_id,
                                  const std::string& sentence) {
  nlohmann::ordered_json payload;
  payload["triple_id"] = triple_id;
  for (const char* key :
       {"subject", "predicate", "object", "subject_type", "object_type", "description"}) {
    payload[key] = json_fields::field_text(triple, key);
  }
  // Chapter 0 with first_appearance 5 gives 5. Chapter 0 alone is kept as 0 by the last branch,
  // and a missing one becomes null.
  if (const nlohmann::json* chapter = given(triple, "chapter_number")) {
    payload["chapter_number"] = *chapter;
  } else if (const nlohmann::json* first = given(triple, "first_appearance")) {
    payload["chapter_number"] = *first;
  } else {
    payload["chapter_number"] =
        triple.contains("chapter_number") ? triple["chapter_number"] : nlohmann::json(nullptr);
  }
  auto confidence = triple.find("confidence");
  // Checked by type and not with given(), so a confidence of 0 stays 0; text or null becomes 1.0.
  payload["confidence"] =
      confidence != triple.end() && confidence->is_number() ? *confidence : nlohmann::json(1.0);
  payload["text"] = sentence;
  return payload;
}

}  // namespace

// `embeddings` must not be null, since its dimension is read here and used for each collection
// created later.
TripleIndexingService::TripleIndexingService(std::shared_ptr<domain::VectorStore> store,
                                             std::shared_ptr<domain::EmbeddingService> embeddings)
    : store_(std::move(store)),
      embeddings_(std::move(embeddings)),
      dimension_(embeddings_->get_dimension()) {}

std::string TripleIndexingService::collection_name(const std::string& novel_id) {
  return vectors::novel_collection_name(novel_id, "triples");
}

// Joins up to four parts with spaces: the statement, the description and a label for each typed
// end. Subject 林舟, predicate 住在, object 青城 with types character and location gives "林舟住在青城 角色:林舟
// 地点:青城".
std::string TripleIndexingService::triple_sentence(const nlohmann::json& triple) {
  const std::string subject = json_fields::field_text(triple, "subject");
  const std::string predicate = json_fields::field_text(triple, "predicate");
  const std::string object = json_fields::field_text(triple, "object");
  const std::string description = json_fields::field_text(triple, "description");
  std::vector<std::string> parts;
  // The statement needs all three words; with one missing, the description and labels have to
  // carry the meaning.
  if (!subject.empty() && !predicate.empty() && !object.empty())
    parts.push_back(subject + predicate + object);
  if (!description.empty()) parts.push_back(description);
  if (const char* label = type_label(json_fields::field_text(triple, "subject_type")))
    parts.push_back(label + subject);
  if (const char* label = type_label(json_fields::field_text(triple, "object_type")))
    parts.push_back(label + object);
  std::string sentence;
  for (const auto& part : parts) {
    if (!sentence.empty()) sentence += ' ';
    sentence += part;
  }
  return sentence;
}

void TripleIndexingService::ensure_collection(const std::string& novel_id) {
  indexing::require_novel_id(novel_id);
  const std::string name = collection_name(novel_id);
  if (store_->has_collection(name)) return;
  store_->create_collection(name, dimension_);
  VLOG_INFO(triple_indexing_service_log(), "Created collection: {}", name);
}

void TripleIndexingService::index_triple(const std::string& novel_id,
                                         const nlohmann::json& triple) {
  indexing::require_novel_id(novel_id);
  const std::string triple_id = triple_id_of(triple);
  // Refused before ensure_collection, so a triple without an id does not create a collection.
  if (triple_id.empty())
    throw vellumor::text::InvalidArgument(
        "这条知识三元组没有编号，无法编入索引；请刷新知识面板后重试");
  ensure_collection(novel_id);
  const std::string sentence = triple_sentence(triple);
  if (text::strip(sentence).empty()) {
    VLOG_WARN(triple_indexing_service_log(), "Triple {} has no meaningful text, skipping",
              triple_id);
    return;
  }
  store_->insert(collection_name(novel_id), triple_id, embeddings_->embed(sentence),
                 payload_of(triple, triple_id, sentence));
  VLOG_DEBUG(triple_indexing_service_log(), "Indexed triple: {}", triple_id);
}

int TripleIndexingService::index_triples_batch(const std::string& novel_id,
                                               const std::vector<nlohmann::json>& triples) {
  // Comes before the id check, so an empty batch returns 0 even for an invalid novel id.
  if (triples.empty()) return 0;
  indexing::require_novel_id(novel_id);
  ensure_collection(novel_id);
  // `kept` and `sentences` grow together, so index i means the same triple in both and, after
  // embedding, in `vectors`. The pointers refer to the caller's list, which must stay alive during
  // the call.
  std::vector<const nlohmann::json*> kept;
  std::vector<std::string> sentences;
  for (const auto& triple : triples) {
    std::string sentence = triple_sentence(triple);
    if (text::strip(sentence).empty()) continue;
    kept.push_back(&triple);
    sentences.push_back(std::move(sentence));
  }
  if (kept.empty()) {
    VLOG_WARN(triple_indexing_service_log(), "No valid texts to index");
    return 0;
  }
  const auto vectors = embeddings_->embed_batch(sentences);
  std::vector<domain::VectorPoint> points;
  // The second bound guards against an embedder that returns fewer vectors than sentences; the
  // triples beyond it are not stored.
  for (std::size_t i = 0; i < kept.size() && i < vectors.size(); ++i) {
    const std::string triple_id = triple_id_of(*kept[i]);
    // Unlike index_triple, a triple without an id is passed over instead of failing the batch. It
    // is also left out of the returned count.
    if (triple_id.empty()) continue;
    points.push_back({triple_id, vectors[i], payload_of(*kept[i], triple_id, sentences[i])});
  }
  store_->insert_batch(collection_name(novel_id), points);
  const int indexed = static_cast<int>(points.size());
  VLOG_INFO(triple_indexing_service_log(), "Indexed {} triples for novel {}", indexed, novel_id);
  return indexed;
}

std::vector<domain::VectorSearchHit> TripleIndexingService::search_triples(
    const std::string& novel_id, const std::string& query, int limit, double min_score,
    const std::optional<std::string>& subject_type, const std::optional<std::string>& object_type) {
  indexing::require_novel_id(novel_id);
  indexing::require_text(query, "检索内容为空，请输入要查找的内容后再试");
  const std::string name = collection_name(novel_id);
  // A book never indexed has nothing to find; a search never creates storage.
  if (!store_->count(name)) return {};
  // Embedded only once the collection is known to exist, so a book without an index costs no
  // embedding call.
  const auto vector = embeddings_->embed(query);
  // Over-fetch so the floor and the filters still leave up to `limit` hits.
  auto found = store_->search(name, vector, limit * 2);
  std::vector<domain::VectorSearchHit> hits;
  for (auto& hit : found) {
    // With a limit of 5, up to ten hits were fetched. If seven of them fail the tests below, three
    // are returned; no second search fills the gap.
    if (static_cast<int>(hits.size()) >= limit) break;
    // Applies to the score as the store gives it, whereas sync_search converts to cosine first, so
    // a floor chosen for one need not suit the other.
    if (hit.score < min_score) continue;
    // A payload without the type is treated as "", so it fails a filter that names a type.
    if (subject_type && hit.payload.value("subject_type", std::string()) != *subject_type) continue;
    if (object_type && hit.payload.value("object_type", std::string()) != *object_type) continue;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<SemanticTripleHit> TripleIndexingService::sync_search(const std::string& novel_id,
                                                                  const std::string& query,
                                                                  int limit, double min_score) {
  indexing::require_novel_id(novel_id);
  indexing::require_text(query, "检索内容为空，请输入要查找的内容后再试");
  const std::string name = collection_name(novel_id);
  // A novel not indexed yet has nothing to find; the search creates nothing.
  if (!store_->count(name)) return {};
  std::vector<SemanticTripleHit> hits;
  // Asks for exactly `limit` hits, so the floor can only shorten the result: 10 hits with four
  // below it leave 6.
  for (auto& hit : store_->search(name, embeddings_->embed(query), limit)) {
    const double cosine = store_->cosine_similarity(hit.score);
    if (cosine < min_score) continue;
    hits.push_back({nlohmann::json(hit.payload), cosine});
  }
  return hits;
}

// Goes through the same helpers as the indexing methods, so for an unchanged triple it yields the
// text of the payload they store. An empty string marks a triple they would not store, for want of
// an id or of text.
std::string TripleIndexingService::payload_text(const nlohmann::json& triple) {
  const std::string triple_id = triple_id_of(triple);
  const std::string sentence = triple_sentence(triple);
  if (triple_id.empty() || text::strip(sentence).empty()) return "";
  return payload_of(triple, triple_id, sentence).dump();
}

std::optional<std::unordered_map<std::string, std::string>> TripleIndexingService::indexed_payloads(
    const std::string& novel_id) {
  indexing::require_novel_id(novel_id);
  auto points = store_->list_points(collection_name(novel_id));
  // Passed on as nullopt, so the caller can tell a missing list from a collection without points.
  if (!points) return std::nullopt;
  std::unordered_map<std::string, std::string> payloads;
  payloads.reserve(points->size());
  // Dumped with the same default format as payload_text; another indent or escape setting on one
  // side would make equal payloads differ.
  for (auto& point : *points) payloads.emplace(point.id, point.payload.dump());
  return payloads;
}

std::optional<std::size_t> TripleIndexingService::indexed_count(const std::string& novel_id) {
  indexing::require_novel_id(novel_id);
  return store_->count(collection_name(novel_id));
}

void TripleIndexingService::delete_triple(const std::string& novel_id,
                                          const std::string& triple_id) {
  indexing::require_novel_id(novel_id);
  const std::string name = collection_name(novel_id);
  if (!store_->count(name)) return;  // never indexed: nothing to remove
  store_->delete_(name, triple_id);
}

// Drops all of the novel's vectors at once. The next indexing call creates the collection again
// through ensure_collection.
void TripleIndexingService::delete_collection(const std::string& novel_id) {
  indexing::require_novel_id(novel_id);
  const std::string name = collection_name(novel_id);
  store_->delete_collection(name);
  VLOG_INFO(triple_indexing_service_log(), "Deleted collection: {}", name);
}

}  // namespace vellumor::application
