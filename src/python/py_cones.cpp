// Cones as a Python class, with the views of its direct-x cones.
//
// An item of dir_cones points into the record's vector. Items hold the
// capsule of a ViewAnchor, which holds the Cones object; when the list is
// replaced while items are alive, the anchor takes over the old vector (its
// element buffer moves with it), so an old item never reaches released
// memory, and the old entries go when the last such item goes.
#include "python/py_cones.h"

#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.h"

namespace nb = nanobind;

namespace zerbal::python {

// Owned by a capsule and deleted by the capsule's destructor once the last item that holds the
// capsule is gone.
struct PyCones::ViewAnchor {
  PyCones* owner;
  // A strong reference to the Python Cones object, so the record and its current vector cannot be
  // freed while items remain.
  nb::object ownerObject;  // keeps owner alive as long as this anchor
  // A non-owning pointer. The capsule owns the anchor, so an owning reference back to it would
  // keep both alive forever.
  PyObject* capsule = nullptr;
  // The dir_cones vector that was replaced while items were alive; items read before the
  // replacement point into its buffer.
  std::vector<SupportedXConeT> retired;

  ~ViewAnchor() {
    // The owner's pointer is cleared only if it still names this anchor; a newer anchor set after
    // a replacement is left alone. owner is still valid here because ownerObject is released only
    // after this body runs.
    if (owner->anchor_ == this) owner->anchor_ = nullptr;
  }
};

PyCones::~PyCones() = default;

nb::list PyCones::dirConeViews(nb::handle self) {
  nb::object capsule;
  // Reusing the live anchor's capsule means all items handed out from the same list share one
  // anchor.
  if (anchor_ != nullptr) {
    capsule = nb::borrow(anchor_->capsule);
  } else {
    // No items are alive, so a new anchor is made for the current list.
    auto* anchor = new ViewAnchor{this, nb::borrow(self)};
    capsule = nb::capsule(anchor, [](void* p) noexcept { delete static_cast<ViewAnchor*>(p); });
    // The pointer is stored while the local capsule still holds its reference; the items appended
    // below then keep the capsule alive.
    anchor->capsule = capsule.ptr();
    anchor_ = anchor;
  }
  nb::list items;
  for (SupportedXConeT& cone : dir_cones) {
    // reference_internal with the capsule as parent: each item points straight into dir_cones and
    // keeps the capsule, and through it the anchor and the Cones object, alive.
    items.append(nb::cast(&cone, nb::rv_policy::reference_internal, capsule));
  }
  return items;
}

void PyCones::replaceDirCones(std::vector<SupportedXConeT> cones) {
  // Items are alive, so the old vector moves into their anchor and its element buffer keeps its
  // address. The anchor is then detached, so the next dirConeViews makes a fresh one. With no
  // anchor, the old vector is simply freed by the assignment.
  if (anchor_ != nullptr) {
    anchor_->retired = std::move(dir_cones);
    anchor_ = nullptr;
  }
  dir_cones = std::move(cones);
}

namespace {

// For example, setSocConeDims({3, 1}) throws "soc_cone_dims[1] = 1, must be >= 2" and leaves the
// stored list as it was.
void checkMinimum(const char* name, const std::vector<std::int64_t>& dims, std::int64_t minimum) {
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] < minimum) {
      throw std::invalid_argument(std::string(name) + "[" + std::to_string(i) +
                                  "] = " + std::to_string(dims[i]) +
                                  ", must be >= " + std::to_string(minimum));
    }
  }
}

}  // namespace

void PyCones::setSocConeDims(std::vector<std::int64_t> dims) {
  checkMinimum("soc_cone_dims", dims, 2);
  // The count is always set from the list, which is why num_so_cones is bound read-only.
  num_so_cones = static_cast<std::int64_t>(dims.size());
  soc_cone_dims = std::move(dims);
}

void PyCones::setPsdConeDims(std::vector<std::int64_t> dims) {
  checkMinimum("psd_cone_dims", dims, 1);
  // The same rule holds for num_psd_cones, set from the list that was just checked.
  num_psd_cones = static_cast<std::int64_t>(dims.size());
  psd_cone_dims = std::move(dims);
}

void PyCones::checkGenPowerCount() const {
  const auto dim1s = static_cast<std::int64_t>(gen_power_dim1s.size());
  const auto dim2s = static_cast<std::int64_t>(gen_power_dim2s.size());
  // For example, a count of 2 with two entries in each list passes, while a count of 2 with one
  // gen_power_dim2s entry throws.
  if (num_gen_power_cones == dim1s && num_gen_power_cones == dim2s) return;
  throw std::invalid_argument("num_gen_power_cones (" + std::to_string(num_gen_power_cones) +
                              ") must equal the lengths of gen_power_dim1s (" +
                              std::to_string(dim1s) + ") and gen_power_dim2s (" +
                              std::to_string(dim2s) +
                              "): each list has one entry per generalized power cone");
}

void registerCones(nb::module_& m) {
  // The dimension lists are bound through def_prop_rw so that every assignment passes through the
  // checking setters. The getters return copies, so appending to the Python list does not change
  // the record.
  nb::class_<PyCones>(m, "Cones")
      .def(nb::init<>())
      .def_rw("num_zero_cones", &PyCones::num_zero_cones,
              "Number of zero cone constraints (equality constraints)")
      .def_rw("num_nonneg_cones", &PyCones::num_nonneg_cones,
              "Number of nonnegative cone constraints (>= 0)")
      .def_rw("num_exp_cones", &PyCones::num_exp_cones,
              "Number of exponential cones (3 constraints per cone)")
      .def_ro("num_so_cones", &PyCones::num_so_cones,
              "Number of second-order cones (read-only, derived from soc_cone_dims)")
      .def_prop_rw(
          "soc_cone_dims", [](const PyCones& c) { return c.soc_cone_dims; },
          &PyCones::setSocConeDims, "Dimensions of each second-order cone (each >= 2)")
      .def_rw("num_power_cones", &PyCones::num_power_cones,
              "Number of power cones (3 constraints per cone)")
      .def_rw("power_alphas", &PyCones::power_alphas,
              "Alpha parameters for power cones (one per cone)")
      .def_ro("num_psd_cones", &PyCones::num_psd_cones,
              "Number of PSD cones (read-only, derived from psd_cone_dims)")
      .def_prop_rw(
          "psd_cone_dims", [](const PyCones& c) { return c.psd_cone_dims; },
          &PyCones::setPsdConeDims, "Matrix dimensions of each PSD cone (each >= 1)")
      .def_rw("num_gen_power_cones", &PyCones::num_gen_power_cones,
              "Number of generalized power cones")
      .def_rw("gen_power_alphas", &PyCones::gen_power_alphas,
              "Flattened alpha parameters for generalized power cones")
      .def_rw("gen_power_dim1s", &PyCones::gen_power_dim1s,
              "dim1 (number of alphas) for each generalized power cone")
      .def_rw("gen_power_dim2s", &PyCones::gen_power_dim2s, "dim2 for each generalized power cone")
      .def_prop_rw(
          "dir_cones", [](nb::handle self) { return nb::cast<PyCones&>(self).dirConeViews(self); },
          &PyCones::replaceDirCones,
          "Direct-x cones: each entry constrains a subvector of x directly, rather than through a "
          "slack variable.")
      .def("total_constraints", &PyCones::total_constraints,
           "Get total number of constraints across all cones")
      .def("degree", &PyCones::degree, "Get total cone degree for complementarity measure");
}

}  // namespace zerbal::python
