module finisher/kit

go 1.19
