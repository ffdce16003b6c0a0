/*
 * A single constant string. Each child that has state nests its own children under its own "__sps"
 * key, and a child without state is null. CONTOUR, SPHERE and bypass each hold one "value".
 */
#pragma once

// The patch state of a new top patcher as compact JSON: the three parameter values, the
// identifier and one entry per child (an empty entry is null), keys in byte order.

namespace testing_patch {

// Adjacent raw literals are joined into one string. Byte order explains the sequence: "c[10]"
// comes before "c[1]" because '0' sorts before ']', and "__sps" comes before "bypass" because '_'
// sorts before lowercase letters but after uppercase ones, as in "SPHERE".
inline constexpr const char* defaultPatchStateText =
    R"({"CONTOUR":{"value":1.0},"SPHERE":{"value":1.0},"__presetid":"rnbo","__sps":{"DUMMY":null,"FDN":{"__sps":{"p_obj-29":null,)"
    R"("p_obj-30":null,"p_obj-31":null,"p_obj-32":null,"p_obj-33":null,"p_obj-37":null,"p_obj-39":null,)"
    R"("p_obj-43":{"__sps":{"p_obj-29":null}},"p_obj-53":null,"p_obj-59":null,"p_obj-60":null,"p_obj-62":null,)"
    R"("p_obj-95":{"__sps":{"p_obj-27":null,"p_obj-29":null,"p_obj-35":null,"p_obj-36":null}}}},"c":null,)"
    R"("c[10]":null,"c[11]":null,"c[12]":null,"c[1]":null,"c[2]":null,"c[3]":null,"c[4]":null,"c[5]":null,)"
    R"("c[6]":null,"c[7]":null,"c[8]":null,"c[9]":null,"early":{"__sps":{"delay":{"__sps":{"p_obj-27":null}},)"
    R"("filters":{"__sps":{"p_obj-19":null}},"gains":{"__sps":{"p_obj-19":null}},"matrice":{"__sps":{"p_obj-29":null,)"
    R"("p_obj-4":null}}}},"gate":null,"gate[1]":null,"gate[2]":null,"gate[3]":null,"lim":null,"p_obj-1":{"__sps":{"MS":null,)"
    R"("ST":null}},"p_obj-120":{"__sps":{"MS":null,"ST":null}},"p_obj-16":{"__sps":{"MS":null,"ST":null}},)"
    R"("p_obj-23":{"__sps":{"MS":null,"ST":null}},"p_obj-39":{"__sps":{"MS":null,"ST":null}},"p_obj-4":{"__sps":{"MS":null,)"
    R"("ST":null}},"p_obj-40":{"__sps":{"MS":null,"ST":null}},"p_obj-41":{"__sps":{"MS":null,"ST":null}},)"
    R"("p_obj-42":{"__sps":{"MS":null,"ST":null}},"p_obj-46":{"__sps":{"MS":null,"ST":null}},"p_obj-49":{"__sps":{"p_obj-24":null}},)"
    R"("p_obj-57":{"__sps":{"MS":null,"ST":null}},"p_obj-68":{"__sps":{"MS":null,"ST":null,"p_obj-49":null,)"
    R"("p_obj-53":null}},"p_obj-8":{"__sps":{"MS":null,"ST":null}},"p_obj-86":{"__sps":{"MS":null,)"
    R"("ST":null,"p_obj-49":null,"p_obj-53":null}},"p_obj-9":{"__sps":{"p_obj-24":null}},"p_obj-90":{"__sps":{"MS":null,)"
    R"("ST":null}},"s":null,"s[10]":null,"s[1]":null,"s[2]":null,"s[3]":null,"s[4]":null,"s[5]":null,)"
    R"("s[6]":null,"s[7]":null,"s[8]":null,"s[9]":null},"bypass":{"value":0.0}})";

}  // namespace testing_patch
