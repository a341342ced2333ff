// Error categories of wire protocols whose every code means the peer broke
// the protocol: they compare equal to errc::protocol_error, which callers
// that know nothing of the protocol (the relay's dial-failure report) test.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/errc.hpp>

namespace vornik::net {

class ProtocolErrorCategory : public boost::system::error_category {
 public:
  boost::system::error_condition default_error_condition(int) const noexcept override {
    return boost::system::errc::make_error_condition(boost::system::errc::protocol_error);
  }
};

}  // namespace vornik::net
