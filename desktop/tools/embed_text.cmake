# cmake -DINPUT=file -DOUTPUT=file.cpp -P embed_text.cmake
# Wraps a text file into `vellumor::desktop::kBridgeScript`.
file(READ "${INPUT}" content)
file(WRITE "${OUTPUT}.tmp"
  "#include <string_view>\nnamespace vellumor::desktop {\n"
  "extern const std::string_view kBridgeScript;\n"
  "const std::string_view kBridgeScript = R\"vellumor_js(${content})vellumor_js\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
