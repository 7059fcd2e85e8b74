/*
 * Builds a constexpr array of ControlRow records from the KOVA_CONTROL_TABLE macro, one row per
 * table entry in table order, and answers lookups on it both at compile time and at run time.
 * findControlRow scans the rows linearly. actsIn and ownedBy use that lookup and then test the
 * found row's mode or owner bitmask.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "kova/ControlTable.h"
#include "kova/Types.h"

// The control table as data the library looks things up in.
namespace kova_detail {

// One control-table entry: the id, the enumerator name as text, the value type, the limits, step
// and default, the unit, the 8-bit mode and owner masks, the driver id and the description.
struct ControlRow {
    kova::ControlID id;
    const char* name;
    kova::ControlType type;
    int minimum, maximum, step, defaultValue;
    const char* unit;
    uint8_t modes;   // kova::control_bits::ModeBits
    uint8_t owners;  // kova::control_bits::OwnerBits
    uint32_t driverId;
    const char* description;
};

namespace control_rows {
using namespace kova::control_bits;
// Expands one table entry into a ControlRow initializer with a trailing comma. #name turns the
// enumerator into text, so a row's name always spells its ControlID. The static_casts keep only
// the low 8 bits of modes and owners.
#define KOVA_CONTROL_ROW(name, number, type, minimum, maximum, step, defaultValue, unit, modes, owners, driverId, \
                         description)                                                                             \
    ControlRow{kova::ControlID::name,                                                                             \
               #name,                                                                                             \
               kova::ControlType::type,                                                                           \
               minimum,                                                                                           \
               maximum,                                                                                           \
               step,                                                                                              \
               defaultValue,                                                                                      \
               unit,                                                                                              \
               static_cast<uint8_t>(modes),                                                                       \
               static_cast<uint8_t>(owners),                                                                      \
               driverId,                                                                                          \
               description},
inline constexpr ControlRow kRows[] = {KOVA_CONTROL_TABLE(KOVA_CONTROL_ROW)};
#undef KOVA_CONTROL_ROW
}  // namespace control_rows

// A reference with the array bound in its type, so range-for and std::size work on kControlRows
// without decaying to a pointer.
inline constexpr const ControlRow (&kControlRows)[std::size(control_rows::kRows)] = control_rows::kRows;

// The first row with a matching id wins, so a later duplicate is never found. An id with no row
// gives nullptr.
constexpr const ControlRow* findControlRow(kova::ControlID id) {
    for (const auto& row : kControlRows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Shifts 1 by the mode's numeric value: mode 2 gives 0b100. A value from 8 through 31 leaves no
// bit in the 8-bit result, so actsIn then reports false.
constexpr uint8_t modeBit(kova::AcquisitionMode mode) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(mode));
}

// False for a control no layer of `mode` accepts, and for numbers without a row.
constexpr bool actsIn(kova::ControlID id, kova::AcquisitionMode mode) {
    const ControlRow* row = findControlRow(id);
    return row && (row->modes & modeBit(mode)) != 0;
}

// owner may hold several bits; the result is true when the row has any one of them, not all of
// them.
constexpr bool ownedBy(kova::ControlID id, uint8_t owner) {
    const ControlRow* row = findControlRow(id);
    return row && (row->owners & owner) != 0;
}

}  // namespace kova_detail
