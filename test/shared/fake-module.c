/* The smallest object depmod indexes as a kernel module: its name and alias in ".modinfo". Built once per
 * name (VX_FAKE_MODULE_NAME), never loaded: the module tests run without CAP_SYS_MODULE. */
#define VX_STR2(x) #x
#define VX_STR(x) VX_STR2(x)

static const char modinfo[] __attribute__((section(".modinfo"), used)) =
        "license=GPL\0alias=" VX_STR(VX_FAKE_MODULE_ALIAS) "\0name=" VX_STR(VX_FAKE_MODULE_NAME);
