# Writes the bytes of the BPF object INPUT as the C++ source OUTPUT, defining vx::bpf_object_<SYMBOL>.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#include \"bpf-objects.h\"\n\nnamespace vx {\n"
     "alignas(8) const unsigned char bpf_object_${SYMBOL}[${size}] = {\n${bytes}\n};\n"
     "const size_t bpf_object_${SYMBOL}_size = ${size};\n} // namespace vx\n")
