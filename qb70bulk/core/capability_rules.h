// The form of the per-product value tables of the capability records: for
// each field, a list of clauses "these product types: this value", read in
// order, the first clause that names the product type giving the value. A
// later clause for a whole group therefore holds for the members that no
// earlier clause named ("2: 36; rest of B: 12"). A field no clause names for
// the product stays 0.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "capability_records.h"
#include "platform/usb.h"
#include "product_identity.h"

// ---------------------------------------------------------------- product sets

// A set of product types 1..28 (bit t stands for type t).
struct QB70_TYPE_SET {
  ULONG Bits = 0;

  constexpr bool Has(ULONG productType) const { return productType < 32 && ((Bits >> productType) & 1) != 0; }
  constexpr bool Empty() const { return Bits == 0; }
  friend constexpr QB70_TYPE_SET operator|(QB70_TYPE_SET a, QB70_TYPE_SET b) { return {a.Bits | b.Bits}; }
  friend constexpr QB70_TYPE_SET operator&(QB70_TYPE_SET a, QB70_TYPE_SET b) { return {a.Bits & b.Bits}; }
  // The types of `a` that are not in `b` ("B except 4").
  friend constexpr QB70_TYPE_SET operator-(QB70_TYPE_SET a, QB70_TYPE_SET b) { return {a.Bits & ~b.Bits}; }
  friend constexpr bool operator==(QB70_TYPE_SET a, QB70_TYPE_SET b) { return a.Bits == b.Bits; }
};

// One product type, or a run of them ("10 to 17").
struct QB70_TYPE_RUN {
  ULONG First;
  ULONG Last;
  constexpr QB70_TYPE_RUN(ULONG productType) : First(productType), Last(productType) {}  // NOLINT: implicit on purpose
  constexpr QB70_TYPE_RUN(ULONG first, ULONG last) : First(first), Last(last) {}
};

constexpr QB70_TYPE_RUN Thru(ULONG first, ULONG last) { return {first, last}; }

// Types(1, 3, 5), Types(6, 8, Thru(10, 17)). A type outside 1..28 does not compile.
template <typename... Runs>
constexpr QB70_TYPE_SET Types(Runs... runs) {
  QB70_TYPE_SET set;
  for (QB70_TYPE_RUN run : {QB70_TYPE_RUN(runs)...}) {
    if (run.First < 1 || run.Last > QB70_PRODUCT_TYPE_COUNT || run.First > run.Last)
      throw "product types are 1 to 28";  // only ever evaluated at compile time
    for (ULONG t = run.First; t <= run.Last; ++t) set.Bits |= 1u << t;
  }
  return set;
}

// ---------------------------------------------------------------- values

// Where a value comes from when it is not a constant of the table.
enum class QB70_VALUE_SOURCE : UCHAR {
  Constant,
  BulkInMaxPacketSize,   // the bulk IN pipe's maximum packet size
  BulkOutMaxPacketSize,  // the bulk OUT pipe's maximum packet size
  DescriptorBcdUsb,      // fields of the device descriptor
  DescriptorIdVendor,
  DescriptorIdProduct,
  DescriptorBcdDevice,
  IdentityWord,          // QB70_IDENTITY_WORDS of the product type
  BoardRevision,         // 1 for bcdDevice 0x100, 2 for 0x101, otherwise 0
};

struct QB70_CAPS_VALUE {
  ULONG64 Constant = 0;
  QB70_VALUE_SOURCE Source = QB70_VALUE_SOURCE::Constant;

  constexpr QB70_CAPS_VALUE() = default;
  constexpr QB70_CAPS_VALUE(ULONG64 constant) : Constant(constant) {}  // NOLINT: implicit on purpose
  constexpr QB70_CAPS_VALUE(QB70_VALUE_SOURCE source) : Source(source) {}  // NOLINT: implicit on purpose
};

// What the values that are not constants are taken from.
struct QB70_CAPS_INPUTS {
  ULONG ProductType;
  const USB_DEVICE_DESCRIPTOR* DeviceDescriptor;
  ULONG InMaxPacketSize;
  ULONG OutMaxPacketSize;
};

inline ULONG64 Qb70ResolveValue(const QB70_CAPS_VALUE& value, const QB70_CAPS_INPUTS& inputs) {
  const USB_DEVICE_DESCRIPTOR& d = *inputs.DeviceDescriptor;
  switch (value.Source) {
    case QB70_VALUE_SOURCE::Constant: return value.Constant;
    case QB70_VALUE_SOURCE::BulkInMaxPacketSize: return inputs.InMaxPacketSize;
    case QB70_VALUE_SOURCE::BulkOutMaxPacketSize: return inputs.OutMaxPacketSize;
    case QB70_VALUE_SOURCE::DescriptorBcdUsb: return d.bcdUSB;
    case QB70_VALUE_SOURCE::DescriptorIdVendor: return d.idVendor;
    case QB70_VALUE_SOURCE::DescriptorIdProduct: return d.idProduct;
    case QB70_VALUE_SOURCE::DescriptorBcdDevice: return d.bcdDevice;
    case QB70_VALUE_SOURCE::IdentityWord: return QB70_IDENTITY_WORDS[inputs.ProductType];
    case QB70_VALUE_SOURCE::BoardRevision: return d.bcdDevice == 0x100 ? 1 : d.bcdDevice == 0x101 ? 2 : 0;
  }
  return 0;
}

// ---------------------------------------------------------------- fields

// Writes a value into one field of a record. Width is the field's size and
// Name its name, so that the tables can be checked at compile time for values
// that do not fit and for a field listed twice.
template <typename Record>
struct QB70_FIELD_SETTER {
  void (*Store)(Record* record, ULONG64 value);
  size_t Width;
  const char* Name;
};

namespace qb70_detail {
template <typename>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
template <auto Member>
using RecordOf = typename MemberOf<decltype(Member)>::Record;
template <auto Member>
using TypeOf = typename MemberOf<decltype(Member)>::Type;

template <auto Member>
void StoreField(RecordOf<Member>* record, ULONG64 value) {
  record->*Member = static_cast<TypeOf<Member>>(value);
}

constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
}  // namespace qb70_detail

// FieldSetter<&BASIC_CAPS::MaxPacket>("MaxPacket"): the setter of that field.
template <auto Member>
constexpr QB70_FIELD_SETTER<qb70_detail::RecordOf<Member>> FieldSetter(const char* name) {
  return {&qb70_detail::StoreField<Member>, sizeof(qb70_detail::TypeOf<Member>), name};
}

// ---------------------------------------------------------------- rows

inline constexpr size_t QB70_MAX_CLAUSES = 10;

struct QB70_CAPS_CLAUSE {
  QB70_TYPE_SET Types;
  QB70_CAPS_VALUE Value;
};

// One field and its clauses, in the order they are tried (unused clauses
// have no types and end the list).
template <typename Record>
struct QB70_CAPS_ROW {
  QB70_FIELD_SETTER<Record> Field;
  QB70_CAPS_CLAUSE Clauses[QB70_MAX_CLAUSES];
};

template <typename Record, size_t N>
void Qb70ApplyRows(const QB70_CAPS_ROW<Record> (&rows)[N], const QB70_CAPS_INPUTS& inputs, Record* record) {
  for (const QB70_CAPS_ROW<Record>& row : rows) {
    for (const QB70_CAPS_CLAUSE& clause : row.Clauses) {
      if (clause.Types.Empty()) break;
      if (clause.Types.Has(inputs.ProductType)) {
        row.Field.Store(record, Qb70ResolveValue(clause.Value, inputs));
        break;
      }
    }
  }
}

// Compile-time checks of a table: every constant fits its field, and no field
// has two rows (a second row would silently override the first).
template <typename Record, size_t N>
constexpr bool Qb70RowsAreSound(const QB70_CAPS_ROW<Record> (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    for (const QB70_CAPS_CLAUSE& clause : rows[i].Clauses) {
      if (clause.Value.Source != QB70_VALUE_SOURCE::Constant) continue;
      const size_t width = rows[i].Field.Width;
      if (width < 8 && (clause.Value.Constant >> (8 * width)) != 0) return false;
    }
    for (size_t j = i + 1; j < N; ++j)
      if (qb70_detail::SameText(rows[i].Field.Name, rows[j].Field.Name)) return false;
  }
  return true;
}
