// Messages of a program's own layout: the packing helpers, which build and
// take apart a PVM message item by item (integers, reals, text; XDR), and
// the send and receive addressed by group name and member index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "communicate/types.h"

namespace communicate {

// ---- Packing helpers ----
// Pack operations append to the active send buffer, starting one when none
// is being filled. Array operations pack the count n ahead of the values;
// strd is the stride between packed elements (1 when absent).
void pk_i1(std::int32_t i);
void pk_r1(double r);
void pk_c1(std::string_view c);  // the first character only
void pk_in(std::span<const std::int32_t> i, std::int32_t n, std::optional<std::int32_t> strd = {});
void pk_rn(std::span<const double> r, std::int32_t n, std::optional<std::int32_t> strd = {});
void pk_cn(std::string_view c, std::int32_t n, std::optional<std::int32_t> strd = {});
// Unpack operations read from the active receive buffer; array operations
// read the count first and fill consecutive elements from the first.
void upk_i1(std::int32_t& i);
void upk_r1(double& r);
void upk_c1(std::span<char> c);  // into the first character only
void upk_in(std::span<std::int32_t> i, std::int32_t& n);
void upk_rn(std::span<double> r, std::int32_t& n);
void upk_cn(std::span<char> c, std::int32_t& n);

// ---- Addressed send and receive ----
// Sends the packed message to member `ip` of group `prcn`, or to every member.
void destin(std::int32_t msgtype, const NameField& prcn, std::optional<std::int32_t> ip = {});
// Waits for a message with tag `msgtype` from any task, from member 0 of
// `prcn`, or from member `ip` of `prcn`.
void recv(std::int32_t msgtype, const std::optional<NameField>& prcn = {},
          std::optional<std::int32_t> ip = {});

// True while packed items wait for destin (a message is being built).
bool pk_pending();

}  // namespace communicate
