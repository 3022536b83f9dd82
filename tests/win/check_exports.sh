#!/usr/bin/env bash
# The DLL's tables as a host sees them: exactly the eleven plain exports and KsCommandData's four members
# under their Microsoft names, and imports from Windows system DLLs only (no C++ runtime, libgcc or
# winpthread DLL beside it). Usage: check_exports.sh Ts_PTP_IP.dll
set -euo pipefail
dll=$1
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk '/^\t\[/ {print $NF}' | sort)
expected=$(sort <<'NAMES'
Init
Release
Connect
CancelConnection
ReleaseConnection
GetAdaptorName
GetConnectionTypeName
EnumCameraObjects
ReleaseEnum
GetCameraObjectInfofromDetector
GetFingerprint
??0KsCommandData@vantor_kestrel@@QEAA@XZ
??0KsCommandData@vantor_kestrel@@QEAA@AEBV01@@Z
??1KsCommandData@vantor_kestrel@@QEAA@XZ
??4KsCommandData@vantor_kestrel@@QEAAAEAV01@AEBV01@@Z
NAMES
)
rc=0
if [[ $exports != "$expected" ]]; then
  echo "FAIL export table differs:"; diff <(echo "$expected") <(echo "$exports") || true; rc=1
else
  echo "ok   export table: the 15 names and nothing else"
fi
system='^(KERNEL32|WS2_32|IPHLPAPI|MSVCRT|ADVAPI32|NTDLL|USER32|BCRYPT|CRYPT32|API-MS-WIN-.*)\.DLL$'
imports=$(awk '/DLL Name:/ {print toupper($3)}' <<<"$dump" | sort -u)
for name in $imports; do
  if [[ ! $name =~ $system ]]; then echo "FAIL imports $name, not a system DLL"; rc=1; fi
done
[[ $rc -eq 0 ]] && echo "ok   imports: $(tr '\n' ' ' <<<"$imports")"
exit $rc
