// Gradients through a chordal decomposition: the caller's upstream gradients
// of x, z and s carried into the augmented problem before a backward pass,
// and the augmented problem's gradients carried back to the caller's P, q, A
// and b after it. Host work on batch-major arrays, one problem at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "chordal/chordal_decomposition.h"
#include "python/chordal_marshalling.h"

namespace zerbal::python {

// Gradients with respect to the user's data, batch-major.
struct DataGradients {
  std::vector<double> dP, dq, dA, db;
};

// dx padded with zeros, dz through liftDual, ds through liftSlack (the
// adjoints of how a solve reduces x, z and s). The completed entries of z
// are a nonlinear function of the clique entries whose derivative is not
// available, so a dz that touches them throws adjoint_complete_z's
// std::runtime_error before anything is lifted. s is zero at those entries
// whatever the data, so a ds there contributes nothing.
BatchPoint lift_upstream_gradients(const ChordalDecomposition& d, std::int64_t batch,
                                   const double* dx, const double* dz, const double* ds);

// dP by gatherPValues, dq as the user's leading entries, dA by
// gatherAValues, db by reduceB. dP and dA may be null when the matrix has no
// entries.
DataGradients reduce_data_gradients(const ChordalDecomposition& d, std::int64_t batch,
                                    const double* dP, const double* dq, const double* dA,
                                    const double* db);

// The augmented point of a user-layout solution installed for
// differentiation: z in every block that holds its pair (at a solution the
// blocks' duals agree), s split into positive semidefinite clique shares
// that add up to it, and the consensus variables that keep Ax + s = b. A
// solve's own user-layout solution thus gives back the solve's gradients.
// (Placing z and s in one block only, with zero consensus variables, would
// leave the blocks outside their cones and the gradients wrong.)
BatchPoint expand_installed_solution(const ChordalDecomposition& d, std::int64_t batch,
                                     const double* x, const double* z, const double* s);

}  // namespace zerbal::python
