#pragma once
// g++ 12 reports -Wmismatched-new-delete for Asio's coroutine frames (its
// own operator new and delete, correctly paired) at -O2. Included first by
// files that define awaitable coroutines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
