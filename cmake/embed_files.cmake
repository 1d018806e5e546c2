# Writes a C++ source holding files as byte arrays, for the web map's page:
#   cmake -DOUTPUT=out.cpp -DASSETS="name=file|name=file|..." -P embed_files.cmake
string(REPLACE "|" ";" entries "${ASSETS}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Sixty-four bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){64})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char asset_${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_files.cmake when building; do not edit.
#include \"web_assets.h\"

namespace {
${arrays}
const web_asset assets[] = {
${table}};
}  // namespace

const web_asset* web_assets() { return assets; }
std::size_t web_asset_count() { return sizeof assets / sizeof assets[0]; }
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
