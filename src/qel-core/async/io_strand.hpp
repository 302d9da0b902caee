#pragma once
// The strand type the toolkit runs tasks on. Over the io_context's own
// executor type it is small enough for any_io_executor to hold inline, so
// copying it, or deriving a never-blocking or work-tracking form of it (as
// every wait's resume does), allocates nothing; a strand over a type-erased
// executor is heap-held, and each derivation allocates. For .cpp files only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qel::core::detail {
using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
}  // namespace qel::core::detail
