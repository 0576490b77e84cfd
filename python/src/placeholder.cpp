// Classes whose behaviour comes with later work: their names, signatures and items exist so that
// the module has its whole shape from the start.

#include "placeholder.hpp"

namespace zarvel::_core {

PyObject* make_placeholder_class(const char* qualified_name, std::string text_signature, std::string docstring,
                                 PyMethodDef* methods, std::vector<binding::GetterDef> getters, newfunc tp_new) {
    binding::ClassSpec spec{
        .qualified_name = qualified_name,
        .text_signature = std::move(text_signature),
        .docstring = std::move(docstring),
        .basicsize = static_cast<int>(sizeof(PlaceholderObject)),
        .flags = tp_new ? 0u : static_cast<unsigned>(Py_TPFLAGS_DISALLOW_INSTANTIATION),
        .methods = methods,
        .getters = std::move(getters),
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(binding::native_dealloc<Placeholder>)}},
    };
    if (tp_new) spec.slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    return binding::make_class(spec);
}

std::vector<binding::GetterDef> placeholder_getters(std::initializer_list<const char*> names) {
    std::vector<binding::GetterDef> out;
    for (const char* n : names) out.push_back({n, nullptr});
    return out;
}

}  // namespace zarvel::_core
