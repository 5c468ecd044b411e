#pragma once
// The supplier lines of the about box. A build sets its own with compile
// definitions (UTF-8 texts); these defaults name no real supplier.

#ifndef QV_SUPPLIER_NAME
#define QV_SUPPLIER_NAME "Qorvane 项目组"
#endif

#ifndef QV_SUPPLIER_URL
#define QV_SUPPLIER_URL "https://qorvane.invalid"
#endif

#ifndef QV_SUPPLIER_CONTACT
#define QV_SUPPLIER_CONTACT "请联系本校信息中心"
#endif
