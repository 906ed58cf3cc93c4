# Cross build for a Cortex-M4F microcontroller with Debian's arm-none-eabi
# toolchain and newlib-nano: hard-float ABI, small code, no exceptions or
# RTTI. Use with -DCMAKE_TOOLCHAIN_FILE=cmake/cortex-m4.cmake; the tree then
# builds its portable parts and the test programs for QEMU's mps2-an386.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
# Compiler checks link no program: there is no start-up code before ours.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VELVO_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
# Thread-local variables at fixed offsets from the thread pointer, which
# the board supplies (__aeabi_read_tp; one thread without an RTOS).
set(VELVO_COMMON_FLAGS "${VELVO_CPU_FLAGS} -ffunction-sections -fdata-sections -ftls-model=local-exec")
set(CMAKE_C_FLAGS_INIT "${VELVO_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VELVO_COMMON_FLAGS} -fno-exceptions -fno-rtti")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=nano.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
