// The GPU libraries of each system as data: NVIDIA's archives with their digests and sizes, and the files they hold.
#include "gpu/download.hpp"

#include "gpu/download_detail.hpp"

namespace brisquel::download {

using detail::kGiB;
using detail::kMiB;

// ---- GPU library tables -----------------------------------------------------------------------------------

uint64_t GpuLibraryTable::cuda_download_bytes() const {
  // Added up in 64 bits, and 0 for a table without CUDA packages. The cuDNN archive is a separate
  // field and is not counted here.
  uint64_t sum = 0;
  for (const auto& p : cuda_packages) sum += p.size;
  return sum;
}

namespace {

// The packages have to be filled in before the size figures at the end, which read them back.
GpuLibraryTable make_linux_table() {
  GpuLibraryTable t;
  t.cuda_packages = {
      {"cuda_cudart/linux-x86_64/cuda_cudart-linux-x86_64-12.9.79-archive.tar.xz",
       "1f6ad42d4f530b24bfa35894ccf6b7209d2354f59101fd62ec4a6192a184ce99", 1514676},
      {"libcublas/linux-x86_64/libcublas-linux-x86_64-12.9.2.10-archive.tar.xz",
       "c80a724aafa1ee49110b0d3385316ea54d418b03e796e91e8f0b47d52f8022fd", 944339140},
      {"libcufft/linux-x86_64/libcufft-linux-x86_64-11.4.1.4-archive.tar.xz",
       "b0e65af59b0c2f6c8ed9f5552a9b375890855b7926ae2c0404d15dcf2565bda4", 470942192},
  };
  t.cudnn_package = {"cudnn/linux-x86_64/cudnn-linux-x86_64-9.8.0.87_cuda12-archive.tar.xz",
                     "321b9b33bb1287404d93d5672d352f16feabc4b220ac6ae0b86e4b27f257dcf4", 923946888};
  // Dependencies before the libraries that need them: each is found by its soname once loaded.
  t.cuda_libraries = {"libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12", "libcufft.so.11"};
  t.cudnn_libraries = {"libcudnn.so.9",
                       "libcudnn_graph.so.9",
                       "libcudnn_ops.so.9",
                       "libcudnn_heuristic.so.9",
                       "libcudnn_cnn.so.9",
                       "libcudnn_adv.so.9",
                       "libcudnn_engines_precompiled.so.9",
                       "libcudnn_engines_runtime_compiled.so.9"};
  t.cudnn_required = {"libcudnn.so.9", "libcudnn_ops.so.9"};
  t.cudnn_lib_subdir = "lib";
  t.archive_extension = "tar.xz";
  // Derived like the Windows figures: whole MiB of the downloads, and two and a half times the cuDNN archive
  // rounded up to whole GiB as its free-space floor.
  t.cuda_download_mb = t.cuda_download_bytes() / kMiB;
  // Integer division drops the remainder: 923,946,888 bytes give 881 MiB here, and the
  // 1,416,796,008 bytes of the three CUDA archives give 1351 above.
  t.cudnn_download_mb = t.cudnn_package.size / kMiB;
  // Multiplying before halving keeps the half in integer arithmetic, and adding one byte less than
  // a GiB before dividing rounds up. For this archive 2,309,867,220 bytes are about 2.15 GiB and
  // become 3 GiB; an exact multiple would stay as it is.
  t.cudnn_min_free_bytes = (t.cudnn_package.size * 5 / 2 + kGiB - 1) / kGiB * kGiB;
  return t;
}

// The size figures of this table are literals rather than computed, so a new archive needs them
// revised by hand.
GpuLibraryTable make_windows_table() {
  GpuLibraryTable t;
  t.cuda_packages = {
      {"cuda_cudart/windows-x86_64/cuda_cudart-windows-x86_64-12.9.79-archive.zip",
       "179e9c43b0735ffe67207b3da556eb5a0c50f3047961882b7657d3b822d34ef8", 3521238},
      {"libcublas/windows-x86_64/libcublas-windows-x86_64-12.9.2.10-archive.zip",
       "62782c354e1536118caab8fe5fd295ac5fd9076e4814aba0bdaf032fe2b833ae", 549731131},
      {"libcufft/windows-x86_64/libcufft-windows-x86_64-11.4.1.4-archive.zip",
       "f26f80bb9abff3269c548e1559e8c2b4ba58ccb8acc6095bbc6404fc962d4b80", 198361265},
  };
  t.cudnn_package = {"cudnn/windows-x86_64/cudnn-windows-x86_64-9.8.0.87_cuda12-archive.zip",
                     "d8a23705e3884b137b7e05449fb2b61bfa524e7cfc3fda80743d633f423c6ce4", 675349654};
  // Same dependency order as on Linux, with cublasLt ahead of cublas.
  t.cuda_libraries = {"cudart64_12.dll", "cublasLt64_12.dll", "cublas64_12.dll", "cufft64_11.dll"};
  t.cudnn_libraries = {"cudnn64_9.dll",
                       "cudnn_graph64_9.dll",
                       "cudnn_ops64_9.dll",
                       "cudnn_heuristic64_9.dll",
                       "cudnn_adv64_9.dll",
                       "cudnn_cnn64_9.dll",
                       "cudnn_engines_precompiled64_9.dll",
                       "cudnn_engines_runtime_compiled64_9.dll"};
  t.cudnn_required = {"cudnn64_9.dll", "cudnn_ops64_9.dll"};
  t.cudnn_lib_subdir = "bin";
  t.archive_extension = "zip";
  // The three archives add up to 751,613,634 bytes, about 716.8 MiB, cut to the whole number.
  t.cuda_download_mb = 716;
  t.cudnn_download_mb = 650;
  // Two and a half times 675,349,654 bytes is about 1.57 GiB, rounded up to 2.
  t.cudnn_min_free_bytes = 2 * kGiB;
  return t;
}

}  // namespace

// Built on the first call, once even if several threads arrive together, and alive until the
// program ends, so callers may hold the reference.
const GpuLibraryTable& linux_gpu_libraries() {
  static const GpuLibraryTable t = make_linux_table();
  return t;
}

const GpuLibraryTable& windows_gpu_libraries() {
  static const GpuLibraryTable t = make_windows_table();
  return t;
}

// Chosen when compiling, not at run time. Both tables are compiled on either system, so code on
// one can still ask for the other's by name.
const GpuLibraryTable& native_gpu_libraries() {
#ifdef _WIN32
  return windows_gpu_libraries();
#else
  return linux_gpu_libraries();
#endif
}

}  // namespace brisquel::download
