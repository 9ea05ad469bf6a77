#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/schema/schema.h"

// Messages and type codes of validation issues. Clients match on these texts,
// so each is written once, here.
namespace vellumor::schema::messages {

inline constexpr const char* kMissing = "Field required";
inline constexpr const char* kStringType = "Input should be a valid string";
inline constexpr const char* kIntType = "Input should be a valid integer";
inline constexpr const char* kIntParsing =
    "Input should be a valid integer, unable to parse string as an integer";
inline constexpr const char* kIntFromFloat =
    "Input should be a valid integer, got a number with a fractional part";
inline constexpr const char* kFloatType = "Input should be a valid number";
inline constexpr const char* kFloatParsing =
    "Input should be a valid number, unable to parse string as a number";
inline constexpr const char* kBoolType = "Input should be a valid boolean";
inline constexpr const char* kBoolParsing =
    "Input should be a valid boolean, unable to interpret input";
inline constexpr const char* kListType = "Input should be a valid list";
inline constexpr const char* kDictType = "Input should be a valid dictionary";
inline constexpr const char* kModelAttributesType =
    "Input should be a valid dictionary or object to extract fields from";
inline constexpr const char* kExtraForbidden = "Extra inputs are not permitted";
inline constexpr const char* kJsonInvalid = "JSON decode error";

// "Input should be a valid dictionary or instance of <name>"
std::string model_type(const std::string& name);
// "Input should be greater than <bound>" and its three siblings.
std::string greater_than(const std::string& bound);
std::string greater_than_equal(const std::string& bound);
std::string less_than(const std::string& bound);
std::string less_than_equal(const std::string& bound);
// "String should have at least 1 character" / "... at most 200 characters"
std::string string_too_short(std::size_t min_length);
std::string string_too_long(std::size_t max_length);
// "List should have at least 1 item after validation, not 0"
std::string too_short(std::size_t min_length, std::size_t actual_length);
std::string too_long(std::size_t max_length, std::size_t actual_length);
// "Input should be 'a', 'b' or 'c'"
std::string one_of(const std::vector<Json>& allowed);
// "Value error, <text>"
std::string value_error(const std::string& text);

}  // namespace vellumor::schema::messages
