// The common fake-IP question answered straight from the datagram: one IN A
// or AAAA question without compression, at most an OPT record besides, and
// a name that neither hosts nor the filter claim. Anything else goes through
// the service. No allocation for a name the pool already knows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/service.h"

namespace vornik::dns {

// The answer's length in out, or 0 when the query needs the service.
std::size_t AnswerFakeIPQuery(const Service& service, const std::uint8_t* query, std::size_t n, std::uint8_t* out,
                              std::size_t cap);

}  // namespace vornik::dns
