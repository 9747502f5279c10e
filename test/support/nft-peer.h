// nft as the peer of the netfilter tests: whether it is there, and the ruleset it reads back.
#pragma once

#include <string>

namespace vxtest {

// Whether nft can be run.
bool have_nft();

// "nft -j list ruleset" without the version record, one object per line with sorted keys, for comparing
// with a file.
std::string nft_ruleset();

// The elements of a set or map as nft lists them, as one JSON array ("[]" for none).
std::string nft_set_elements(const std::string &family, const std::string &table, const std::string &set);

// Runs "nft <args>"; a failure throws std::runtime_error with nft's output.
void nft(const std::string &args);

} // namespace vxtest
