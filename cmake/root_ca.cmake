# The maker's root certificate that the program carries and installs into the
# user's root store, and the subject by which the program recognises it.
#
#   VEXA_ROOT_CA_CERT     PEM file of the maker's root certificate. Empty: a
#                         development CA made once in the build tree
#                         (dev-ca/root_ca.crt with its key root_ca.key, which
#                         tools/dev-ca/issue-server-cert.sh signs the demo
#                         server's certificate with). Never commit that key.
#   VEXA_ROOT_CA_SUBJECT  The expected subject in the X.500 form the program
#                         renders ("C=.., S=.., L=.., O=.., OU=.., CN=.." joined
#                         by ", "). Empty: derived from the certificate.
#
# Output: ${VEXA_GENERATED_DIR}/vexa/root_ca.h with VEXA_ROOT_CA_PEM (the
# certificate as one base64 line between CR LF line ends, no line end after
# the END line; the literal's terminating zero is part of the stored text) and
# VEXA_ROOT_CA_SUBJECT_TEXT. VEXA_DEV_CA_DIR names the development CA's folder
# (empty when a configured certificate is used).

set(VEXA_ROOT_CA_CERT "" CACHE FILEPATH
    "PEM of the maker's root certificate (empty: a development CA generated in the build tree)")
set(VEXA_ROOT_CA_SUBJECT "" CACHE STRING
    "Expected subject of the root certificate in X.500 form (empty: derived from the certificate)")

find_program(VEXA_OPENSSL_COMMAND openssl REQUIRED)

# A development CA is made only when the build tree has none, so the demo
# server's certificates stay valid across re-configurations. Each one carries
# a random serial in its OU: presence is decided by subject alone, and a
# regenerated CA must not pass for an older one whose key is gone.
function(_vexa_make_dev_ca dir)
  set(cert ${dir}/root_ca.crt)
  set(key ${dir}/root_ca.key)
  if(EXISTS ${cert} AND EXISTS ${key})
    return()
  endif()
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${VEXA_OPENSSL_COMMAND} rand -hex 8
                  OUTPUT_VARIABLE serial OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR serial STREQUAL "")
    message(FATAL_ERROR "openssl rand failed: cannot make the development CA")
  endif()
  string(TOUPPER "${serial}" serial)
  file(WRITE ${dir}/root_ca.cnf
"[req]
distinguished_name = dn
x509_extensions = v3_ca
prompt = no
utf8 = yes
string_mask = utf8only
[dn]
C = CN
ST = Shanghai
L = Shanghai
O = Vexa Development
OU = Development CA ${serial}
CN = Vexa Development Root CA
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
")
  file(REMOVE ${cert} ${key})
  execute_process(
    COMMAND ${VEXA_OPENSSL_COMMAND} req -x509 -new -config ${dir}/root_ca.cnf
            -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout ${key} -out ${cert}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot make the development CA: ${err}")
  endif()
  file(CHMOD ${key} PERMISSIONS OWNER_READ OWNER_WRITE)
  message(STATUS "Development root CA made: ${cert} (OU = Development CA ${serial})")
endfunction()

# X.500 form of the certificate's subject, as the program renders it: the
# attributes in their order, Windows' short keys, values quoted when they
# hold blanks at an end or one of , + = " < > # ; or a line end.
function(_vexa_derive_subject pem out)
  execute_process(
    COMMAND ${VEXA_OPENSSL_COMMAND} x509 -in ${pem} -noout -subject -nameopt sname,sep_multiline,utf8
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot read the subject of ${pem}: ${err}")
  endif()
  set(keys_openssl C ST L O OU CN emailAddress street title GN initials SN DC serialNumber
                   description postalCode postOfficeBox telephoneNumber dnQualifier)
  set(keys_windows C S L O OU CN E STREET T G I SN DC SERIALNUMBER
                   Description PostalCode POBox Phone dnQualifier)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(parts)
  foreach(line IN LISTS lines)
    if(line MATCHES "^subject=" OR line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^    ([^=]+)=(.*)$")
      message(FATAL_ERROR "Unexpected subject line of ${pem}: '${line}'; set VEXA_ROOT_CA_SUBJECT")
    endif()
    set(key "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    if(value MATCHES " \\+ ")
      message(FATAL_ERROR "Multi-valued name parts in ${pem}: set VEXA_ROOT_CA_SUBJECT")
    endif()
    list(FIND keys_openssl "${key}" index)
    if(index LESS 0)
      message(FATAL_ERROR "Unknown subject attribute ${key} in ${pem}: set VEXA_ROOT_CA_SUBJECT")
    endif()
    list(GET keys_windows ${index} key)
    if(value MATCHES "^[ \t]" OR value MATCHES "[ \t]$" OR value MATCHES "[,+=\"<>#;\r]")
      string(REPLACE "\"" "\"\"" value "${value}")
      set(value "\"${value}\"")
    endif()
    list(APPEND parts "${key}=${value}")
  endforeach()
  list(JOIN parts ", " subject)
  set(${out} "${subject}" PARENT_SCOPE)
endfunction()

if(VEXA_ROOT_CA_CERT)
  get_filename_component(_vexa_root_ca_pem "${VEXA_ROOT_CA_CERT}" ABSOLUTE)
  set(VEXA_DEV_CA_DIR "")
else()
  set(VEXA_DEV_CA_DIR ${CMAKE_BINARY_DIR}/dev-ca)
  _vexa_make_dev_ca(${VEXA_DEV_CA_DIR})
  set(_vexa_root_ca_pem ${VEXA_DEV_CA_DIR}/root_ca.crt)
endif()
if(NOT EXISTS "${_vexa_root_ca_pem}")
  message(FATAL_ERROR "VEXA_ROOT_CA_CERT: no such file: ${_vexa_root_ca_pem}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vexa_root_ca_pem})

# The first certificate of the file, re-encoded through openssl so that any
# PEM layout (or DER) is accepted, then laid out as the program stores it.
execute_process(
  COMMAND ${VEXA_OPENSSL_COMMAND} x509 -in ${_vexa_root_ca_pem} -outform PEM
  OUTPUT_VARIABLE _vexa_root_ca_text RESULT_VARIABLE _vexa_rc ERROR_VARIABLE _vexa_err)
if(NOT _vexa_rc EQUAL 0)
  message(FATAL_ERROR "VEXA_ROOT_CA_CERT is not a certificate: ${_vexa_err}")
endif()
string(REGEX REPLACE "-----(BEGIN|END) CERTIFICATE-----" "" _vexa_root_ca_base64 "${_vexa_root_ca_text}")
string(REGEX REPLACE "[\r\n\t ]" "" _vexa_root_ca_base64 "${_vexa_root_ca_base64}")

if(VEXA_ROOT_CA_SUBJECT)
  set(_vexa_root_ca_subject "${VEXA_ROOT_CA_SUBJECT}")
else()
  _vexa_derive_subject(${_vexa_root_ca_pem} _vexa_root_ca_subject)
endif()
string(REPLACE "\\" "\\\\" _vexa_root_ca_subject_literal "${_vexa_root_ca_subject}")
string(REPLACE "\"" "\\\"" _vexa_root_ca_subject_literal "${_vexa_root_ca_subject_literal}")
message(STATUS "Root certificate: ${_vexa_root_ca_pem}, subject: ${_vexa_root_ca_subject}")

file(CONFIGURE OUTPUT ${VEXA_GENERATED_DIR}/vexa/root_ca.h CONTENT
"#pragma once
// Generated by CMake from ${_vexa_root_ca_pem}.
// The maker's root certificate as the program stores it: one base64 line
// between CR LF line ends and no line end after the END line; the literal's
// terminating zero byte is part of the stored text.
#define VEXA_ROOT_CA_PEM \\
    \"-----BEGIN CERTIFICATE-----\\r\\n\" \\
    \"${_vexa_root_ca_base64}\" \\
    \"\\r\\n-----END CERTIFICATE-----\"
// The certificate's subject in X.500 form, compared byte for byte.
#define VEXA_ROOT_CA_SUBJECT_TEXT \"${_vexa_root_ca_subject_literal}\"
" @ONLY)
