# Writes a C++ source that holds the bytes of one file (or none when the file is missing).
#   cmake -DINPUT=file -DOUTPUT=out.cpp -DFUNCTION=name -P embed_file.cmake
# The function is declared in namespace murlo as std::span<const std::uint8_t> FUNCTION().
set(bytes "")
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
  set(byte "[0-9a-f][0-9a-f]")
  set(line "")
  foreach(i RANGE 1 24)
    string(APPEND line "${byte}")
  endforeach()
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "(${byte})" "0x\\1," bytes "${hex}")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} by cmake/embed_file.cmake. Do not edit.\n"
     "#include <cstdint>\n#include <span>\n\nnamespace murlo {\nnamespace {\n"
     "constexpr std::uint8_t kBytes[] = {\n${bytes}0};\n}  // namespace\n\n"
     "std::span<const std::uint8_t> ${FUNCTION}() { return {kBytes, sizeof(kBytes) - 1}; }\n\n"
     "}  // namespace murlo\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
