# Writes OUTPUT, a C++ source holding every .html, .css and .js file of DIR
# as a byte array, for emulator/console_assets.h. Run with cmake -P.
file(GLOB names RELATIVE ${DIR} ${DIR}/*.html ${DIR}/*.css ${DIR}/*.js)
list(SORT names)
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS names)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT} "// Generated at build time from tools/emulator/console; edit those files instead.
#include \"emulator/console_assets.h\"

namespace emulator {
namespace {

${arrays}
const ConsoleAsset kAssets[] = {
${table}};

}  // namespace

const ConsoleAsset* consoleAssets(std::size_t& count) {
    count = sizeof kAssets / sizeof kAssets[0];
    return kAssets;
}

}  // namespace emulator
")
