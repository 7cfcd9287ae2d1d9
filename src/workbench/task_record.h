#pragma once
// The task as the API and the event stream show it, and the JSON form it shares with the stored
// task of the workspace document.
#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/record.h"

namespace vorn::workbench {

struct Task {
  std::string ID;       // 32 lower-case hex digits
  std::string Kind;
  std::string Actor;    // omitted when empty
  std::string Status;
  std::string Phase;
  std::string Current;  // omitted when empty
  int32_t Completed = 0;
  int32_t Total = 0;
  std::string Message;  // omitted when empty
  std::string CreatedAt;
  std::string UpdatedAt;
  uint64_t Version = 0;
  platform::json::RawJSON Result;  // omitted when empty
};

namespace detail {

// A member of a base record addressed as a member of the record that extends it, so records
// that add to Task (or to a workspace) declare their JSON form flat, in one list.
template <class Derived, class Base, class M>
constexpr M Derived::*member(M Base::*p) {
  return static_cast<M Derived::*>(p);
}

template <class T>
constexpr auto taskFields() {
  using platform::json::Field;
  using platform::json::OmitEmpty;
  return std::make_tuple(Field("id", member<T>(&Task::ID)),
                         Field("kind", member<T>(&Task::Kind)),
                         Field("actor", member<T>(&Task::Actor), OmitEmpty),
                         Field("status", member<T>(&Task::Status)),
                         Field("phase", member<T>(&Task::Phase)),
                         Field("current", member<T>(&Task::Current), OmitEmpty),
                         Field("completed", member<T>(&Task::Completed)),
                         Field("total", member<T>(&Task::Total)),
                         Field("message", member<T>(&Task::Message), OmitEmpty),
                         Field("createdAt", member<T>(&Task::CreatedAt)),
                         Field("updatedAt", member<T>(&Task::UpdatedAt)),
                         Field("version", member<T>(&Task::Version)),
                         Field("result", member<T>(&Task::Result), OmitEmpty));
}

}  // namespace detail
}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::Task> {
  static constexpr std::string_view name = "Task";
  static constexpr auto fields = vorn::workbench::detail::taskFields<vorn::workbench::Task>();
};
