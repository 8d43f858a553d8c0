# Writes OUT: a C++ source holding every PEM certificate in DIR, in name order, as the realtime
# socket's built-in root list. Run at build time with cmake -P.
file(GLOB certs "${DIR}/*.crt")
list(SORT certs)
set(pem "")
set(count 0)
foreach(cert IN LISTS certs)
  file(READ "${cert}" text)
  string(APPEND pem "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from the public web root list at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace quorvel::cloud {\n"
  "extern const char* const kRealtimeRootsPem;\n"
  "extern const std::size_t kRealtimeRootsCount;\n"
  "const char* const kRealtimeRootsPem = R\"pem(${pem})pem\";\n"
  "const std::size_t kRealtimeRootsCount = ${count};\n"
  "}  // namespace quorvel::cloud\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
