// The class and the value type of a pointer to a data member, for tables that
// describe a record by its members.
#pragma once

namespace core {

template <class M>
struct MemberTraits;

template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

}  // namespace core
