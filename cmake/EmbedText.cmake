# Writes a C++ source defining `NAME` (a std::string_view in NAMESPACE) with
# the bytes of INPUT; run at build time so the text file stays the one source.
# cmake -DINPUT=... -DOUTPUT=... -DHEADER=... -DNAMESPACE=... -DNAME=... -P EmbedText.cmake
file(READ "${INPUT}" text)
get_filename_component(input_name "${INPUT}" NAME)
if(text MATCHES "\\)qel_embed\"")
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${input_name}; edit that file instead.\n"
     "#include \"${HEADER}\"\n\n"
     "namespace ${NAMESPACE} {\n"
     "std::string_view const ${NAME} = R\"qel_embed(${text})qel_embed\";\n"
     "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
