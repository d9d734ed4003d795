#pragma once
// Every task of the program runs on a strand of its own: the io_context is
// run by a thread per core, and a parallel group (`||`, `&&`), a timer and
// its cancellation, or any object two completions reach must not be entered
// from two threads at once. `own_strand` gives a fresh strand of the same
// io_context, never a strand nested in the caller's (which would tie the new
// task to the caller's).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace atb::net {

inline boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor) {
  using ContextExecutor = boost::asio::io_context::executor_type;
  using Strand = boost::asio::strand<ContextExecutor>;
  if (const auto* strand = executor.target<Strand>()) return boost::asio::make_strand(strand->get_inner_executor());
  if (const auto* plain = executor.target<ContextExecutor>()) return boost::asio::make_strand(*plain);
  return boost::asio::make_strand(executor);
}

inline boost::asio::any_io_executor own_strand(boost::asio::io_context& context) {
  return boost::asio::make_strand(context.get_executor());
}

}  // namespace atb::net
