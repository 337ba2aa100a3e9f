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

// The address of `Member` in a record given without its type, for tables
// that reach members through one function pointer type.
template <auto Member>
void* locate_member(void* record) {
  using C = typename MemberTraits<decltype(Member)>::Class;
  return &(static_cast<C*>(record)->*Member);
}

}  // namespace core
