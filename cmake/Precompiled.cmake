# Boost.Asio's coroutine headers, fmt and GoogleTest are parsed by most files
# of most targets and cost seconds each; they are precompiled once per build
# and every library and test target reuses that (the flags are the same in
# the whole tree, so one precompiled header fits all of them). nlohmann-json
# (4 s a file) reaches half the desktop program's files through its usage
# events but few others, so only the desktop targets get it.
# Not qel-platform/coro_warnings.hpp: g++ 12 keeps no diagnostic pragma in a
# precompiled header, and its include guard would then skip the file's own.
set(qel_pch_base
    <string> <string_view> <vector> <map> <memory> <optional> <variant> <expected> <functional> <chrono> <filesystem>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/detached.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/post.hpp>
    <fmt/format.h>)
# Off by default: with a precompiled header g++ 12 inlines differently and
# reports its -Warray-bounds false alarm on std::string moves in a few files
# (cli/kill_switch_commands.cpp, firewall/kill_switch.cpp), which -Werror
# turns into failures.
option(QEL_PCH "Precompile the heavy third-party headers" OFF)

if(QEL_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/qel-pch-empty.cpp "")
  add_library(qel-pch-base STATIC ${CMAKE_BINARY_DIR}/qel-pch-empty.cpp)
  target_link_libraries(qel-pch-base PRIVATE Boost::headers fmt::fmt)
  target_precompile_headers(qel-pch-base PRIVATE ${qel_pch_base})
  add_library(qel-pch-gui STATIC ${CMAKE_BINARY_DIR}/qel-pch-empty.cpp)
  target_link_libraries(qel-pch-gui PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(qel-pch-gui PRIVATE ${qel_pch_base} <nlohmann/json.hpp>)
  if(QEL_TESTS AND NOT QEL_FUZZ)
    add_library(qel-pch-tests STATIC ${CMAKE_BINARY_DIR}/qel-pch-empty.cpp)
    target_link_libraries(qel-pch-tests PRIVATE Boost::headers fmt::fmt GTest::gtest GTest::gmock)
    target_precompile_headers(qel-pch-tests PRIVATE ${qel_pch_base} <gtest/gtest.h> <gmock/gmock.h>)
    add_library(qel-pch-tests-gui STATIC ${CMAKE_BINARY_DIR}/qel-pch-empty.cpp)
    target_link_libraries(qel-pch-tests-gui PRIVATE Boost::headers fmt::fmt GTest::gtest GTest::gmock
                          nlohmann_json::nlohmann_json)
    target_precompile_headers(qel-pch-tests-gui PRIVATE ${qel_pch_base} <gtest/gtest.h> <gmock/gmock.h>
                              <nlohmann/json.hpp>)
  endif()
endif()

# kind: base (libraries and programs), gui (the desktop libraries), tests
# (anything that includes GoogleTest) or tests-gui (the desktop's tests).
function(qel_precompile target kind)
  if(QEL_PCH)
    target_precompile_headers(${target} REUSE_FROM qel-pch-${kind})
  endif()
endfunction()
