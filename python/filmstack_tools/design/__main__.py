from ..apps.design import main

raise SystemExit(main())
