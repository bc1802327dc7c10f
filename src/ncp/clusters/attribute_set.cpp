/*
 * Carries the non-template steps of one attribute-set request: the three request bytes, the send
 * with response validation, reading the capability flags, and logging a set's failure. The
 * header's templates call them in that order for each set, and a false from setDiscovered stops
 * the sets after it.
 */
#include "ncp/clusters/attribute_set.h"

#include "common/log.h"

namespace mp::ncp {

Bytes attrSetData(std::uint16_t udid, std::uint8_t endpoint) {
    // Low byte first: udid 0x1234 on endpoint 5 gives {0x34, 0x12, 0x05}.
    return {static_cast<std::uint8_t>(udid & 0xFF), static_cast<std::uint8_t>(udid >> 8), endpoint};
}

Result<Frame> exchangeAttrSet(Requester& requester, const AttrSetRequest& set, const Bytes& data) {
    Frame request;
    request.Group = set.group;
    request.Code = set.code;
    request.Data = data;
    auto response = requester.sendSync(request, set.timeoutSeconds);
    if (!response.ok()) return response;
    // The rejected frame goes back together with its error, so the caller still holds what the
    // device answered.
    if (Err err = response.value.validateResponse(set.minLength)) {
        if (set.rejectMessage) log::ncp().warn(set.rejectMessage, {log::f("error", err.text())});
        return {std::move(response.value), std::move(err)};
    }
    return response;
}

std::uint16_t capabilityFlags(const AttrSetRequest& set, const Bytes& data) {
    // Starts after the status byte at 0. U16 takes bytes 1 and 2 low byte first, so 0x81 0x00
    // gives 0x0081.
    ByteReader reader(data, 1);
    switch (set.flags) {
        case FlagsField::U8: {
            std::uint8_t flags = 0;
            reader.u8(flags);
            return flags;
        }
        case FlagsField::U16: {
            std::uint16_t flags = 0;
            reader.u16(flags);
            return flags;
        }
        case FlagsField::None:
            break;
    }
    return 0;
}

bool setDiscovered(const Err& err, const AttrSetRequest& set) {
    if (!err) return true;
    log::ncp().warn(set.failMessage, {log::f("error", err.text())});
    return false;
}

}  // namespace mp::ncp
