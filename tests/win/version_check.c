/* Reads a file's version resource through Windows' own version API and prints what a user sees in the
 * file's properties: "FileVersion=..." and the other strings, one a line. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void show(const void* block, const wchar_t* name) {
    wchar_t path[96];
    wchar_t* value = NULL;
    UINT length = 0;
    swprintf(path, 96, L"\\StringFileInfo\\040904B0\\%ls", name);
    if (VerQueryValueW(block, path, (void**)&value, &length) && length > 0)
        wprintf(L"%ls=%ls\n", name, value);
    else
        wprintf(L"%ls missing\n", name);
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    void* block = size ? malloc(size) : NULL;
    if (!block || !GetFileVersionInfoW(argv[1], 0, size, block)) {
        wprintf(L"no version resource in %ls\n", argv[1]);
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedLength = 0;
    if (VerQueryValueW(block, L"\\", (void**)&fixed, &fixedLength) && fixed)
        wprintf(L"fixed=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    const wchar_t* names[] = {L"FileVersion", L"ProductVersion",  L"ProductName",
                              L"CompanyName", L"FileDescription", L"OriginalFilename"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) show(block, names[i]);
    free(block);
    return 0;
}
