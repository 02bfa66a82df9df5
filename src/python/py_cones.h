// The Python Cones object: the cone record plus the bookkeeping that keeps
// handed-out dir_cones items valid after the list is replaced.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "core/cones.h"

namespace zerbal::python {

class PyCones : public Cones {
 public:
  PyCones() = default;
  ~PyCones();
  PyCones(const PyCones&) = delete;
  PyCones& operator=(const PyCones&) = delete;

  // Items that refer to the stored entries; each keeps this object alive.
  nanobind::list dirConeViews(nanobind::handle self);
  // Stores copies. Items read before keep the entries they referred to.
  void replaceDirCones(std::vector<SupportedXConeT> cones);

  // The validating list setters: the first item below the minimum raises
  // ValueError and nothing changes.
  void setSocConeDims(std::vector<std::int64_t> dims);
  void setPsdConeDims(std::vector<std::int64_t> dims);

  // The solver takes the number of generalized power cones from
  // gen_power_dim1s, so a count that disagrees with the lists raises
  // ValueError naming the count and both lengths.
  void checkGenPowerCount() const;

 private:
  struct ViewAnchor;
  // The anchor of the items of the current list, null while none is alive.
  ViewAnchor* anchor_ = nullptr;
};

}  // namespace zerbal::python
