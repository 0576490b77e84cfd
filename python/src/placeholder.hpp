#pragma once
// Classes whose behaviour comes with later work: their names, signatures and
// items exist so that the module has its whole shape from the start.

#include <string>
#include <vector>

#include "binding/binding.hpp"

namespace zarvel::_core {

struct Placeholder {};
using PlaceholderObject = binding::NativeObject<Placeholder>;

// The constructor of such a class: binds its arguments (so their errors are
// already the real ones), then raises NotImplementedError.
template <const char* Owner, const char* Signature>
PyObject* placeholder_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const binding::Signature sig = binding::parse_signature(Signature, Owner, "");
    PyObject* slots[8];
    if (!binding::bind_arguments(sig, args, kwargs, std::span<PyObject*>(slots, sig.params.size()))) return nullptr;
    return binding::not_implemented(std::string(Owner) + "()");
}

// A class without a constructor when `tp_new` is null.
[[nodiscard]] PyObject* make_placeholder_class(const char* qualified_name, std::string text_signature,
                                               std::string docstring, PyMethodDef* methods,
                                               std::vector<binding::GetterDef> getters, newfunc tp_new);

[[nodiscard]] std::vector<binding::GetterDef> placeholder_getters(std::initializer_list<const char*> names);

}  // namespace zarvel::_core
