# Writes a C++ source defining `NAME`, a std::span<EmbeddedFile const> in
# NAMESPACE with one row per file of INPUTS (a ;-list, in that order): the
# file's name without its extension and its bytes. Run at build time so the
# files stay the one source.
# cmake -DINPUTS=a.png;b.png -DOUTPUT=... -DHEADER=... -DNAMESPACE=... -DNAME=... -P EmbedBinary.cmake
set(body "")
set(rows "")
set(index 0)
foreach(input IN LISTS INPUTS)
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  get_filename_component(stem "${input}" NAME_WE)
  string(APPEND body "unsigned char const file_${index}[] = {${hex}};\n")
  string(APPEND rows "    {\"${stem}\", {file_${index}, sizeof file_${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${index} files; edit those instead.\n"
     "#include \"${HEADER}\"\n\n"
     "namespace ${NAMESPACE} {\n"
     "namespace {\n${body}"
     "EmbeddedFile const rows[] = {\n${rows}};\n"
     "}  // namespace\n"
     "std::span<EmbeddedFile const> const ${NAME}{rows};\n"
     "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
